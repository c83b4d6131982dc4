! heat_case_f90: the Kelva Plus example written in Fortran. It plays either
! case of the C example (heat_case.c) with the same model, the same values and
! the same order of calls, so it can take the place of either side:
!
!     heat_case_f90 A [mapping-file]      the copper block
!     heat_case_f90 B [mapping-file]      the aluminium block
!
! Two bodies in thermal contact, one case each, coupled through port 5000.
! Without a mapping file the map is the single line "localhost localhost
! 5000". Each case integrates its own body with explicit Euler steps and, once
! per step, sends its temperature and reads the other's; both use the same two
! temperatures in a step, so the total energy stays constant up to rounding
! and both bodies approach (C_A T_A0 + C_B T_B0) / (C_A + C_B). The case checks
! both at the end and stops with status 1 when either fails, 2 when the
! coupling itself fails.

! The library's messages, one line per call, prefixed with the case's name.
module heat_case_messages
  use, intrinsic :: iso_c_binding, only: c_int32_t, c_char, c_new_line, c_carriage_return
  use, intrinsic :: iso_fortran_env, only: output_unit
  implicit none
  private
  public :: case_name, print_message

  character(len=1), save :: case_name = '?'

contains

  ! Has the interface host_message_callback of the kelvaplus module.
  subroutine print_message(kind, length, text, length2) bind(C)
    integer(c_int32_t), value, intent(in) :: kind
    integer(c_int32_t), value, intent(in) :: length
    character(kind=c_char), intent(in) :: text(*)
    integer(c_int32_t), value, intent(in) :: length2
    character(len=length) :: line
    integer :: i, n

    do i = 1, length
      line(i:i) = text(i)
    end do
    ! The timing lines bring their own line end.
    n = min(length, length2)
    do while (n > 0)
      if (line(n:n) /= c_new_line .and. line(n:n) /= c_carriage_return) exit
      n = n - 1
    end do
    if (kind == 6) then
      write (output_unit, '(a, ": ", a)') case_name, line(1:n)
    else  ! the library sends kind 6 only
      write (output_unit, '(a, ": (kind ", i0, ") ", a)') case_name, kind, line(1:n)
    end if
    flush (output_unit)
  end subroutine print_message

end module heat_case_messages

program heat_case_f90
  use, intrinsic :: iso_c_binding, only: c_int32_t, c_double, c_funloc
  use, intrinsic :: iso_fortran_env, only: output_unit, error_unit
  use kelvaplus
  use heat_case_messages
  implicit none

  integer(c_int32_t), parameter :: port = 5000
  integer, parameter :: steps = 400, show_every = 50
  real(c_double), parameter :: time_step = 1.0_c_double        ! s; both cases use the same
  real(c_double), parameter :: conductance = 10.0_c_double     ! W/K through the contact
  real(c_double), parameter :: energy_tolerance = 1.0e-12_c_double      ! relative drift allowed by rounding
  real(c_double), parameter :: temperature_tolerance = 0.01_c_double    ! K from the equilibrium at the end

  ! The two bodies, as in heat_case.c: A the copper block, B the aluminium.
  character(len=*), parameter :: what_a = 'copper block, 1 kg', what_b = 'aluminium block, 1 kg'
  real(c_double), parameter :: capacity_a = 385.0_c_double, capacity_b = 897.0_c_double          ! J/K
  real(c_double), parameter :: initial_a = 373.15_c_double, initial_b = 293.15_c_double          ! K
  integer(c_int32_t), parameter :: run_count_a = 1, run_count_b = 2  ! what each case would do alone

  character(len=512) :: argument, mapping_file
  character(len=1) :: other_name
  character(len=:), allocatable :: what
  integer :: arguments, step
  integer(c_int32_t) :: result, zero, one, one_value, initial_count, receive_now, program_source, spare
  integer(c_int32_t) :: own_run_count, run_count, read_timer, largest
  real(c_double) :: heat_capacity, initial_temperature, other_heat_capacity, other_initial_temperature
  real(c_double) :: initial(2), own_time_step, peer_time_step, seconds
  real(c_double) :: energy0, equilibrium, temperature, other_temperature, worst_drift, energy, drift, heat
  real(c_double) :: time, end_time, token
  logical :: ok

  zero = 0
  one = 1
  arguments = command_argument_count()
  argument = ''
  if (arguments >= 1) call get_command_argument(1, argument)
  if (arguments < 1 .or. arguments > 2 .or. (argument /= 'A' .and. argument /= 'B')) then
    write (error_unit, '(a)') 'usage: heat_case_f90 A|B [mapping-file]'
    stop 64
  end if
  case_name = argument(1:1)
  if (case_name == 'A') then
    what = what_a
    heat_capacity = capacity_a
    initial_temperature = initial_a
    own_run_count = run_count_a
    other_name = 'B'
  else
    what = what_b
    heat_capacity = capacity_b
    initial_temperature = initial_b
    own_run_count = run_count_b
    other_name = 'A'
  end if
  mapping_file = ''
  if (arguments == 2) call get_command_argument(2, mapping_file)

  ! The callback first, so that no message is lost; then the map.
  call kelva_plus_write_callback(c_funloc(print_message))
  if (len_trim(mapping_file) > 0) then
    result = kelva_plus_fileread(kelva_c_text(mapping_file))
    if (result /= 0) then
      write (output_unit, '(a, ": cannot read the mapping file ", a)') case_name, trim(mapping_file)
      stop 2
    end if
  else
    result = kelva_plus_loadip(port, kelva_c_text('localhost'), kelva_c_text('localhost'), zero, zero)
    if (result /= 0) call coupling_failed('kelva_plus_loadip', result)
  end if
  write (output_unit, '(a, ": simulating the ", a, " (C = ", i0, " J/K, T0 = ", a, " K), coupled on port ", i0)') &
    case_name, what, nint(heat_capacity), fixed_text(initial_temperature, 2), port
  flush (output_unit)

  seconds = 0.0_c_double
  result = cputime_spent(one, seconds)
  result = write_cputime(one)

  ! Initial values: each case tells the other its body's temperature and heat
  ! capacity, and learns the other's in the same array.
  initial = [initial_temperature, heat_capacity]
  initial_count = 2
  receive_now = 0
  program_source = 1
  own_time_step = time_step
  peer_time_step = 0.0_c_double
  spare = 0
  result = kelva_com_init_c(port, receive_now, program_source, own_time_step, peer_time_step, spare, initial, &
                            initial_count)
  if (result /= 0) call coupling_failed('kelva_com_init_c', result)
  other_initial_temperature = initial(1)
  other_heat_capacity = initial(2)
  write (output_unit, '(a, ": case ", a, " has C = ", i0, " J/K, T0 = ", a, " K, time step ", a, " s")') &
    case_name, other_name, nint(other_heat_capacity), fixed_text(other_initial_temperature, 2), &
    number_text(peer_time_step)
  if (abs(peer_time_step - time_step) > 1.0e-12_c_double * time_step) then  ! the C case asks for equality
    write (output_unit, '(a, ": case ", a, " steps by ", a, " s, this case by ", a, " s: the two cannot run in step")') &
      case_name, other_name, number_text(peer_time_step), number_text(time_step)
    stop 2
  end if
  result = kelva_plus_verify_mappings_c()
  if (result /= 0) call coupling_failed('kelva_plus_verify_mappings_c', result)

  energy0 = heat_capacity * initial_temperature + other_heat_capacity * other_initial_temperature
  equilibrium = energy0 / (heat_capacity + other_heat_capacity)
  temperature = initial_temperature
  other_temperature = other_initial_temperature
  worst_drift = 0.0_c_double
  one_value = 1
  end_time = (steps + 10) * time_step  ! never reached: every read waits for its value

  do step = 0, steps
    time = step * time_step
    result = kelva_com_write_c(port, [temperature], one_value, own_time_step)
    if (result /= 1) call coupling_failed('kelva_com_write_c', result)
    result = read_one(port, other_temperature, time, end_time)
    if (result /= 1) call coupling_failed('kelva_com_read_c', result)

    energy = heat_capacity * temperature + other_heat_capacity * other_temperature
    drift = abs(energy - energy0) / energy0
    if (drift > worst_drift) worst_drift = drift
    if (mod(step, show_every) == 0) then
      write (output_unit, '(a, ": step ", i3, "  t = ", i5, " s  T_", a, " = ", f8.4, " K  T_", a, " = ", f8.4, &
                          &" K  heat into ", a, " ", f9.3, " W")') &
        case_name, step, nint(time), case_name, temperature, other_name, other_temperature, case_name, &
        conductance * (other_temperature - temperature)
      flush (output_unit)
    end if
    if (step == steps) exit  ! the last exchange only shares the final temperatures
    heat = conductance * (other_temperature - temperature) * time_step
    temperature = temperature + heat / heat_capacity
  end do

  ! Agree on the run count: announce this case's, see the other's (it was
  ! sent before the other case's last value, which is read here), and take
  ! the larger.
  run_count = own_run_count
  result = kelva_plus_sync_nrun_c(run_count)
  if (result /= 0) call coupling_failed('kelva_plus_sync_nrun_c', result)
  token = 0.0_c_double
  time = (steps + 1) * time_step
  result = kelva_com_write_c(port, [token], one_value, own_time_step)
  if (result /= 1) call coupling_failed('kelva_com_write_c', result)
  result = read_one(port, token, time, end_time)
  if (result /= 1) call coupling_failed('kelva_com_read_c', result)
  result = kelva_plus_sync_nrun_c(run_count)
  if (result /= 0) call coupling_failed('kelva_plus_sync_nrun_c', result)
  write (output_unit, '(a, ": run count agreed: ", i0, " (this case alone: ", i0, ")")') &
    case_name, run_count, own_run_count

  result = kelva_com_teardown_c(port)
  if (result /= 0) call coupling_failed('kelva_com_teardown_c', result)

  seconds = 0.0_c_double
  read_timer = 0
  result = cputime_spent(read_timer, seconds)
  result = write_cputime(read_timer)

  ok = .true.
  write (output_unit, '(a, ": ", i0, " steps of ", a, " s in ", a, " s wall time; T_", a, " = ", a, " K, T_", a, &
                      &" = ", a, " K, equilibrium ", a, " K; worst energy drift ", es7.1, " (relative)")') &
    case_name, steps, number_text(time_step), fixed_text(seconds, 3), case_name, fixed_text(temperature, 4), &
    other_name, fixed_text(other_temperature, 4), fixed_text(equilibrium, 4), worst_drift
  if (.not. (worst_drift <= energy_tolerance)) then
    write (output_unit, '(a, ": FAILED: energy not conserved: drift ", es9.3, " exceeds ", es7.1)') &
      case_name, worst_drift, energy_tolerance
    ok = .false.
  end if
  if (.not. (abs(temperature - equilibrium) <= temperature_tolerance) .or. &
      .not. (abs(other_temperature - equilibrium) <= temperature_tolerance)) then
    write (output_unit, '(a, ": FAILED: the bodies did not reach the equilibrium ", a, " K within ", a, " K")') &
      case_name, fixed_text(equilibrium, 4), fixed_text(temperature_tolerance, 2)
    ok = .false.
  end if
  largest = max(run_count_a, run_count_b)
  if (run_count /= largest) then
    write (output_unit, '(a, ": FAILED: run count ", i0, ", expected the larger of the two, ", i0)') &
      case_name, run_count, largest
    ok = .false.
  end if
  if (ok) then
    write (output_unit, '(a, ": OK: energy conserved, both bodies at the same equilibrium temperature")') case_name
  else
    write (output_unit, '(a, ": FAILED")') case_name
  end if
  flush (output_unit)
  if (.not. ok) stop 1

contains

  ! One value from the port: kelva_com_read_c with a count of 1.
  integer(c_int32_t) function read_one(port, value, time, end_time)
    integer(c_int32_t), intent(in) :: port
    real(c_double), intent(inout) :: value
    real(c_double), intent(in) :: time, end_time
    real(c_double) :: values(1)
    integer(c_int32_t) :: count

    count = 1
    values(1) = value
    read_one = kelva_com_read_c(port, values, count, time, end_time)
    value = values(1)
  end function read_one

  subroutine coupling_failed(call_name, result)
    character(len=*), intent(in) :: call_name
    integer(c_int32_t), intent(in) :: result

    write (output_unit, '(a, ": ", a, " returned ", i0, "; the coupling failed (see the messages above)")') &
      case_name, call_name, result
    flush (output_unit)
    stop 2
  end subroutine coupling_failed

  ! A number as short as C's %g writes it: 1 for 1.0, 0.5 for 0.5.
  function number_text(x) result(text)
    real(c_double), intent(in) :: x
    character(len=:), allocatable :: text
    character(len=40) :: buffer
    integer :: n

    write (buffer, '(g0)') x
    text = trim(adjustl(buffer))
    if (index(text, '.') > 0 .and. scan(text, 'eEdD') == 0) then
      n = len(text)
      do while (n > 1 .and. text(n:n) == '0')
        n = n - 1
      end do
      if (text(n:n) == '.') n = n - 1
      text = text(1:n)
    end if
  end function number_text

  ! x with the given number of decimals, as C's %.Nf writes it (0.120, not .120).
  function fixed_text(x, decimals) result(text)
    real(c_double), intent(in) :: x
    integer, intent(in) :: decimals
    character(len=:), allocatable :: text
    character(len=40) :: buffer, form

    write (form, '("(f0.", i0, ")")') decimals
    write (buffer, form) x
    text = trim(adjustl(buffer))
    if (text(1:1) == '.') then
      text = '0' // text
    else if (text(1:min(2, len(text))) == '-.') then
      text = '-0' // text(2:)
    end if
  end function fixed_text

end program heat_case_f90
