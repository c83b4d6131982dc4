! Kelva Plus for Fortran hosts: bind(C) interfaces of the fifteen calls of
! libkelvaplus.so / kelvaplus.dll, the same calls as kelvaplus.h declares.
!
! Compile this file with the host (it holds only interfaces and one small
! helper) and link the library:
!
!   gfortran -c kelvaplus.f90 && gfortran host.f90 kelvaplus.o -lkelvaplus
!
! Conventions, as in C:
! - every numeric argument is passed by reference: integer(c_int32_t) and
!   real(c_double) variables or arrays; the interfaces below take them as
!   plain dummies, so a host passes its variables directly;
! - a text (a computer name, the path of a mapping file) is an array of
!   character(kind=c_char) that ends with c_null_char: write trim(name) //
!   c_null_char, or use kelva_c_text(name);
! - the message callback is registered by value, as a C function pointer:
!   call kelva_plus_write_callback(c_funloc(my_callback)), where my_callback
!   is a bind(C) subroutine with the interface host_message_callback;
! - all calls use the C calling convention (cdecl), which is what gfortran
!   uses for bind(C) procedures on every target, 32-bit Windows included, so
!   no stdcall attribute is needed or wanted;
! - the host makes its calls from one thread, one at a time.
!
! Result codes are those of the C header; docs/guide.md explains each.
module kelvaplus
  use, intrinsic :: iso_c_binding, only: c_int32_t, c_double, c_char, c_funptr, c_null_char
  implicit none
  private

  public :: host_message_callback
  public :: kelva_plus_write_callback, kelva_plus_write_callback_
  public :: kelva_plus_loadip, kelva_plus_fileread
  public :: kelva_com_init_c, kelva_com_write_c, kelva_com_getdata_c, kelva_com_gettime_c, kelva_com_read_c
  public :: kelva_plus_sync_nrun_c, kelva_com_teardown_c, kelva_plus_verify_mappings_c
  public :: cputime_spent, write_cputime, kelva_synchronize
  public :: kelva_c_text

  abstract interface
    ! The host's message callback. The library calls it with the kind
    ! (always 6), the length of the text in bytes, the text and the length
    ! again, all by value. text(1:length) is one line with no line end of its
    ! own (the timing lines of write_cputime end with a new-line character).
    ! The text is valid only during the call: copy what you keep. The
    ! callback is called only on the host's own thread, inside a library call.
    subroutine host_message_callback(kind, length, text, length2) bind(C)
      import :: c_int32_t, c_char
      integer(c_int32_t), value, intent(in) :: kind
      integer(c_int32_t), value, intent(in) :: length
      character(kind=c_char), intent(in) :: text(*)
      integer(c_int32_t), value, intent(in) :: length2
    end subroutine host_message_callback
  end interface

  interface
    ! Registers the message callback (c_funloc of a host_message_callback),
    ! replacing any earlier one; c_null_funptr unregisters it. Texts sent
    ! while none is registered are dropped, so register it first.
    subroutine kelva_plus_write_callback(callback) bind(C, name="kelva_plus_write_callback")
      import :: c_funptr
      type(c_funptr), value, intent(in) :: callback
    end subroutine kelva_plus_write_callback

    ! The same call under its second exported name.
    subroutine kelva_plus_write_callback_(callback) bind(C, name="kelva_plus_write_callback_")
      import :: c_funptr
      type(c_funptr), value, intent(in) :: callback
    end subroutine kelva_plus_write_callback_

    ! One line of the map: two computer names and the port. Only lines that
    ! name this computer (its host name, its address, localhost or
    ! 127.0.0.1) are kept. 0: added, or ignored (the line does not name this
    ! computer, or the connections are already up); -1: the port is listed
    ! twice; 255: the socket layer could not be started. unused1 and unused2
    ! are not read (pass 0).
    function kelva_plus_loadip(port, name1, name2, unused1, unused2) result(code) bind(C, name="kelva_plus_loadip")
      import :: c_int32_t, c_char
      integer(c_int32_t), intent(in) :: port
      character(kind=c_char), intent(in) :: name1(*)
      character(kind=c_char), intent(in) :: name2(*)
      integer(c_int32_t), intent(in) :: unused1
      integer(c_int32_t), intent(in) :: unused2
      integer(c_int32_t) :: code
    end function kelva_plus_loadip

    ! Reads a mapping file: each line two computer names and a port,
    ! separated by blanks; a line that starts with "!" is a comment. Every
    ! line goes through kelva_plus_loadip. 0: read; 1: cannot be opened.
    function kelva_plus_fileread(path) result(code) bind(C, name="kelva_plus_fileread")
      import :: c_int32_t, c_char
      character(kind=c_char), intent(in) :: path(*)
      integer(c_int32_t) :: code
    end function kelva_plus_fileread

    ! Start-up of one port, once per port. The first call brings every
    ! connection of the map up (it waits until the peers answer). Then it
    ! sends data and, with receive_later 0, receives the peer's initial data
    ! into the same array and writes the peer's time step.
    ! count > 0: data holds count real(c_double) values (at most 256 when
    ! receiving now). count <= 0: data holds a text of -count characters
    ! (character(kind=c_char); give it 12000 characters of room for the
    ! peer's text, which comes back with a terminating c_null_char).
    ! program_source 2 makes this case connect only, never listen.
    ! spare has no effect.
    ! 0: done; -1: port claim refused; 3: port not connected; 4: no record
    ! for the port or the peer's text was not received; 10: launch failed.
    ! Every call, failed ones too, needs its kelva_com_teardown_c.
    function kelva_com_init_c(port, receive_later, program_source, own_time_step, peer_time_step, spare, data, count) &
        result(code) bind(C, name="kelva_com_init_c")
      import :: c_int32_t, c_double
      integer(c_int32_t), intent(in) :: port
      integer(c_int32_t), intent(in) :: receive_later
      integer(c_int32_t), intent(in) :: program_source
      real(c_double), intent(in) :: own_time_step
      real(c_double), intent(out) :: peer_time_step
      integer(c_int32_t), intent(in) :: spare
      type(*), intent(inout) :: data(*)
      integer(c_int32_t), intent(in) :: count
      integer(c_int32_t) :: code
    end function kelva_com_init_c

    ! Sends one step's array of count values on the port. delt is only
    ! printed in the failure message. 1: sent; -1: the send failed.
    function kelva_com_write_c(port, values, count, delt) result(code) bind(C, name="kelva_com_write_c")
      import :: c_int32_t, c_double
      integer(c_int32_t), intent(in) :: port
      real(c_double), intent(in) :: values(*)
      integer(c_int32_t), intent(in) :: count
      real(c_double), intent(in) :: delt
      integer(c_int32_t) :: code
    end function kelva_com_write_c

    ! The peer's initial data and time step, for a start-up made with
    ! receive_later set (or again from the cache). count > 0: count values;
    ! count <= 0: a text (data needs 12000 characters). Call it before the
    ! port's first read. 0: done; 4: no record for the port, or the text was
    ! not received.
    function kelva_com_getdata_c(port, peer_time_step, data, count) result(code) bind(C, name="kelva_com_getdata_c")
      import :: c_int32_t, c_double
      integer(c_int32_t), intent(in) :: port
      real(c_double), intent(out) :: peer_time_step
      type(*), intent(inout) :: data(*)
      integer(c_int32_t), intent(in) :: count
      integer(c_int32_t) :: code
    end function kelva_com_getdata_c

    ! The port's time value (0.0: the library keeps no clock of its own).
    function kelva_com_gettime_c(port) result(time) bind(C, name="kelva_com_gettime_c")
      import :: c_int32_t, c_double
      integer(c_int32_t), intent(in) :: port
      real(c_double) :: time
    end function kelva_com_gettime_c

    ! Reads one step's array of count values sent by the peer, waiting for
    ! them. Result count: the values, oldest first; 1 with time > 0 and
    ! end_time - time <= 1e-6: end of the run, values set to 0 (with count 1
    ! the two meanings share the result: test the times); 0: the peer has
    ! closed the port; -1: the port's receive failed (see
    ! threaderrors_N.txt).
    function kelva_com_read_c(port, values, count, time, end_time) result(code) bind(C, name="kelva_com_read_c")
      import :: c_int32_t, c_double
      integer(c_int32_t), intent(in) :: port
      real(c_double), intent(out) :: values(*)
      integer(c_int32_t), intent(in) :: count
      real(c_double), intent(in) :: time
      real(c_double), intent(in) :: end_time
      integer(c_int32_t) :: code
    end function kelva_com_read_c

    ! Agrees on the run count: run_count becomes the larger of its own value
    ! and the largest that any peer has announced, which is then sent to
    ! every peer. 0: done; -1: a send failed.
    function kelva_plus_sync_nrun_c(run_count) result(code) bind(C, name="kelva_plus_sync_nrun_c")
      import :: c_int32_t
      integer(c_int32_t), intent(inout) :: run_count
      integer(c_int32_t) :: code
    end function kelva_plus_sync_nrun_c

    ! Shutdown of one port, once per start-up call. Returns the number of
    ! shutdown calls so far, or 0 from the call that completes the shutdown
    ! (it closes every connection, waiting for the peers to close theirs).
    ! Port -1 resets the bookkeeping at once and returns 0.
    function kelva_com_teardown_c(port) result(code) bind(C, name="kelva_com_teardown_c")
      import :: c_int32_t
      integer(c_int32_t), intent(in) :: port
      integer(c_int32_t) :: code
    end function kelva_com_teardown_c

    ! After all start-up calls: 0 when every mapped port was claimed; -1
    ! when some were not (they are reported).
    function kelva_plus_verify_mappings_c() result(code) bind(C, name="kelva_plus_verify_mappings_c")
      import :: c_int32_t
      integer(c_int32_t) :: code
    end function kelva_plus_verify_mappings_c

    ! Elapsed wall-clock time: mode 1 starts the timer (seconds untouched),
    ! any other mode writes the seconds since the start. Returns 0.
    function cputime_spent(mode, seconds) result(code) bind(C, name="cputime_spent")
      import :: c_int32_t, c_double
      integer(c_int32_t), intent(in) :: mode
      real(c_double), intent(inout) :: seconds
      integer(c_int32_t) :: code
    end function cputime_spent

    ! The same with a timer of its own that prints through the callback:
    ! mode 1 starts it, any other mode prints the seconds since. Returns 0.
    function write_cputime(mode) result(code) bind(C, name="write_cputime")
      import :: c_int32_t
      integer(c_int32_t), intent(in) :: mode
      integer(c_int32_t) :: code
    end function write_cputime

    ! Does nothing and returns 0.
    function kelva_synchronize() result(code) bind(C, name="kelva_synchronize")
      import :: c_int32_t
      integer(c_int32_t) :: code
    end function kelva_synchronize
  end interface

contains

  ! A Fortran text as the library wants it: trailing blanks removed, one
  ! c_null_char appended. Pass the result where a text is asked for.
  pure function kelva_c_text(text) result(c_text)
    character(len=*), intent(in) :: text
    character(kind=c_char, len=len_trim(text) + 1) :: c_text
    c_text = trim(text) // c_null_char
  end function kelva_c_text

end module kelvaplus
