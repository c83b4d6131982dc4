#!/usr/bin/env python3
"""heat_case.py: the Kelva Plus example written in Python (python/kelvaplus/).
It plays either case of the C example (heat_case.c) with the same model, the
same values and the same order of calls, so it can take the place of either
side:

    python3 heat_case.py A [mapping-file]      the copper block
    python3 heat_case.py B [mapping-file]      the aluminium block

Two bodies in thermal contact, one case each, coupled through port 5000.
Without a mapping file the map is the single line "localhost localhost 5000".
Each case integrates its own body with explicit Euler steps and, once per
step, sends its temperature and reads the other's; both use the same two
temperatures in a step, so the total energy stays constant up to rounding and
both bodies approach (C_A T_A0 + C_B T_B0) / (C_A + C_B). The case checks both
at the end and exits with status 1 when either fails, 2 when the coupling
itself fails.

The library is found as kelvaplus.load() finds it: the environment variable
KELVAPLUS_LIBRARY names it, e.g. build/linux/libkelvaplus.so.
"""

import os
import sys

try:
    import kelvaplus
except ImportError:  # run from the repository: the module is in python/
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
    import kelvaplus

BODIES = {
    # case: (what the body is, heat capacity J/K, initial temperature K, run count alone)
    "A": ("copper block, 1 kg", 385.0, 373.15, 1),
    "B": ("aluminium block, 1 kg", 897.0, 293.15, 2),
}
PORT = 5000
STEPS = 400
SHOW_EVERY = 50
TIME_STEP = 1.0                 # s; both cases use the same
CONDUCTANCE = 10.0              # W/K through the contact
ENERGY_TOLERANCE = 1e-12        # relative drift allowed by rounding
TEMPERATURE_TOLERANCE = 0.01    # K from the equilibrium at the end


def main(argv):
    if len(argv) not in (2, 3) or argv[1] not in BODIES:
        print("usage: heat_case.py A|B [mapping-file]", file=sys.stderr)
        return 64
    name = argv[1]
    other = "B" if name == "A" else "A"
    what, capacity, initial_temperature, own_run_count = BODIES[name]

    def say(text):
        print("%s: %s" % (name, text), flush=True)

    # The messages first, so that none is lost; then the map.
    kv = kelvaplus.load(handler=say)
    try:
        if len(argv) == 3:
            kv.fileread(argv[2])
        else:
            kv.loadip(PORT, "localhost", "localhost")
        say("simulating the %s (C = %.0f J/K, T0 = %.2f K), coupled on port %d"
            % (what, capacity, initial_temperature, PORT))
        kv.cputime_spent(1)
        kv.write_cputime(1)

        # Initial values: each case tells the other its body's temperature
        # and heat capacity and learns the other's.
        (other_initial_temperature, other_capacity), peer_time_step = kv.init(
            PORT, [initial_temperature, capacity], time_step=TIME_STEP)
        say("case %s has C = %.0f J/K, T0 = %.2f K, time step %g s"
            % (other, other_capacity, other_initial_temperature, peer_time_step))
        if peer_time_step != TIME_STEP:
            say("case %s steps by %g s, this case by %g s: the two cannot run in step"
                % (other, peer_time_step, TIME_STEP))
            return 2
        kv.verify_mappings()

        energy0 = capacity * initial_temperature + other_capacity * other_initial_temperature
        equilibrium = energy0 / (capacity + other_capacity)
        temperature = initial_temperature
        other_temperature = other_initial_temperature
        worst_drift = 0.0
        end_time = (STEPS + 10) * TIME_STEP  # never reached: every read waits for its value

        for step in range(STEPS + 1):
            time = step * TIME_STEP
            kv.write(PORT, [temperature], TIME_STEP)
            values = kv.read(PORT, 1, time, end_time)
            if values is None:
                say("kelva_com_read_c: the other case closed the port at step %d" % step)
                return 2
            other_temperature = values[0]

            energy = capacity * temperature + other_capacity * other_temperature
            drift = abs(energy - energy0) / energy0
            worst_drift = max(worst_drift, drift)
            if step % SHOW_EVERY == 0:
                say("step %3d  t = %5.0f s  T_%s = %8.4f K  T_%s = %8.4f K  heat into %s %9.3f W"
                    % (step, time, name, temperature, other, other_temperature, name,
                       CONDUCTANCE * (other_temperature - temperature)))
            if step == STEPS:
                break  # the last exchange only shares the final temperatures
            heat = CONDUCTANCE * (other_temperature - temperature) * TIME_STEP
            temperature += heat / capacity

        # Agree on the run count: announce this case's, see the other's (it
        # was sent before the other case's last value, read here), take the
        # larger.
        run_count = kv.sync_nrun(own_run_count)
        kv.write(PORT, [0.0], TIME_STEP)
        if kv.read(PORT, 1, (STEPS + 1) * TIME_STEP, end_time) is None:
            say("kelva_com_read_c: the other case closed the port before the run count")
            return 2
        run_count = kv.sync_nrun(run_count)
        say("run count agreed: %d (this case alone: %d)" % (run_count, own_run_count))

        remaining = kv.teardown(PORT)
        if remaining != 0:
            say("kelva_com_teardown_c returned %d; the coupling failed" % remaining)
            return 2
    except kelvaplus.KelvaError as error:
        say("%s returned %d; the coupling failed (see the messages above)" % (error.call, error.code))
        return 2

    seconds = kv.cputime_spent(0)
    kv.write_cputime(0)

    ok = True
    say("%d steps of %g s in %.3f s wall time; T_%s = %.4f K, T_%s = %.4f K, equilibrium %.4f K; "
        "worst energy drift %.1e (relative)"
        % (STEPS, TIME_STEP, seconds, name, temperature, other, other_temperature, equilibrium, worst_drift))
    if not worst_drift <= ENERGY_TOLERANCE:
        say("FAILED: energy not conserved: drift %.3e exceeds %.0e" % (worst_drift, ENERGY_TOLERANCE))
        ok = False
    if not (abs(temperature - equilibrium) <= TEMPERATURE_TOLERANCE
            and abs(other_temperature - equilibrium) <= TEMPERATURE_TOLERANCE):
        say("FAILED: the bodies did not reach the equilibrium %.4f K within %.2f K"
            % (equilibrium, TEMPERATURE_TOLERANCE))
        ok = False
    largest = max(body[3] for body in BODIES.values())
    if run_count != largest:
        say("FAILED: run count %d, expected the larger of the two, %d" % (run_count, largest))
        ok = False
    say("OK: energy conserved, both bodies at the same equilibrium temperature" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
