/* heat_case: the Kelva Plus example. Two bodies in thermal contact, each
 * simulated by its own case in its own process and coupled through one port:
 *
 *     heat_case A [mapping-file]      the copper block
 *     heat_case B [mapping-file]      the aluminium block
 *
 * Start both, in either order, on this computer. Without a mapping file the
 * map is the single line "localhost localhost 5000", given to the library
 * with kelva_plus_loadip; a mapping file (two computer names and a port per
 * line, "!" for comments) couples two computers instead. Across two
 * computers start one case first and the other once the first waits: each
 * end that finds nobody listening listens itself, and two cases started at
 * the same moment could end up both listening, each on its own computer.
 *
 * The model: each body has a heat capacity C and a temperature T, and heat
 * flows through the contact conductance G from the warmer body to the
 * cooler, q = G (T_other - T_own). Each case integrates its own body with
 * explicit Euler steps and, once per step, sends its temperature to the other
 * case and reads the other's. Both cases use the same two temperatures in a
 * step, so the heat that one body gains is exactly the heat that the other
 * loses: the total energy C_A T_A + C_B T_B stays constant up to rounding, and
 * both bodies approach the temperature (C_A T_A0 + C_B T_B0) / (C_A + C_B).
 * The case checks both at the end and exits with status 1 when either fails,
 * 2 when the coupling itself fails. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kelvaplus.h"

struct Body {
    const char* caseName;      /* "A" or "B" */
    const char* what;          /* what the body is */
    double heatCapacity;       /* J/K */
    double initialTemperature; /* K */
    int32_t runCount;          /* the run count this case would do on its own */
};

static const struct Body bodies[2] = {
    {"A", "copper block, 1 kg", 385.0, 373.15, 1},
    {"B", "aluminium block, 1 kg", 897.0, 293.15, 2},
};

enum { kPort = 5000, kSteps = 400, kShowEvery = 50 };
static const double kTimeStep = 1.0;              /* s; both cases use the same */
static const double kConductance = 10.0;          /* W/K through the contact */
static const double kEnergyTolerance = 1e-12;     /* relative drift allowed by rounding */
static const double kTemperatureTolerance = 0.01; /* K from the equilibrium at the end */

static const char* caseName = "?";

/* The library's messages: one call is one line (the timing lines bring their
 * own line end). */
static void KELVA_CALL printMessage(int32_t kind, int32_t length, const char* text, int32_t length2) {
    int32_t n = length;
    (void)kind;
    (void)length2;
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
    printf("%s: %.*s\n", caseName, (int)n, text);
    fflush(stdout);
}

static int couplingFailed(const char* call, int32_t result) {
    printf("%s: %s returned %d; the coupling failed (see the messages above)\n", caseName, call, (int)result);
    fflush(stdout);
    return 2;
}

int main(int argc, char** argv) {
    const struct Body* own;
    const char* mappingFile = NULL;
    int32_t port = kPort;
    int32_t zero = 0;
    int32_t one = 1;
    int32_t result;

    if (argc < 2 || argc > 3 || (strcmp(argv[1], "A") != 0 && strcmp(argv[1], "B") != 0)) {
        fprintf(stderr, "usage: heat_case A|B [mapping-file]\n");
        return 64;
    }
    own = strcmp(argv[1], "A") == 0 ? &bodies[0] : &bodies[1];
    caseName = own->caseName;
    if (argc == 3) mappingFile = argv[2];

    /* The callback first, so that no message is lost; then the map. */
    kelva_plus_write_callback(printMessage);
    if (mappingFile != NULL) {
        result = kelva_plus_fileread(mappingFile);
        if (result != 0) {
            printf("%s: cannot read the mapping file %s\n", caseName, mappingFile);
            return 2;
        }
    } else {
        result = kelva_plus_loadip(&port, "localhost", "localhost", &zero, &zero);
        if (result != 0) return couplingFailed("kelva_plus_loadip", result);
    }
    printf("%s: simulating the %s (C = %.0f J/K, T0 = %.2f K), coupled on port %d\n", caseName, own->what,
           own->heatCapacity, own->initialTemperature, (int)port);
    fflush(stdout);

    {
        double seconds = 0.0;
        cputime_spent(&one, &seconds);
        write_cputime(&one);
    }

    /* Initial values: each case tells the other its body's temperature and
     * heat capacity, and learns the other's in the same area. */
    double initial[2] = {own->initialTemperature, own->heatCapacity};
    int32_t initialCount = 2;
    int32_t receiveNow = 0;
    int32_t programSource = 1;
    double ownTimeStep = kTimeStep;
    double peerTimeStep = 0.0;
    int32_t spare = 0;
    result = kelva_com_init_c(&port, &receiveNow, &programSource, &ownTimeStep, &peerTimeStep, &spare, initial,
                              &initialCount);
    if (result != 0) return couplingFailed("kelva_com_init_c", result);
    const double otherInitialTemperature = initial[0];
    const double otherHeatCapacity = initial[1];
    const char* otherName = own == &bodies[0] ? "B" : "A";
    printf("%s: case %s has C = %.0f J/K, T0 = %.2f K, time step %g s\n", caseName, otherName, otherHeatCapacity,
           otherInitialTemperature, peerTimeStep);
    if (peerTimeStep != kTimeStep) {
        printf("%s: case %s steps by %g s, this case by %g s: the two cannot run in step\n", caseName, otherName,
               peerTimeStep, kTimeStep);
        return 2;
    }
    result = kelva_plus_verify_mappings_c();
    if (result != 0) return couplingFailed("kelva_plus_verify_mappings_c", result);

    const double energy0 = own->heatCapacity * own->initialTemperature + otherHeatCapacity * otherInitialTemperature;
    const double equilibrium = energy0 / (own->heatCapacity + otherHeatCapacity);
    double temperature = own->initialTemperature;
    double otherTemperature = otherInitialTemperature;
    double worstDrift = 0.0;
    int32_t one_value = 1;
    const double endTime = (kSteps + 10) * kTimeStep; /* never reached: every read waits for its value */

    for (int32_t step = 0; step <= kSteps; ++step) {
        double time = step * kTimeStep;
        result = kelva_com_write_c(&port, &temperature, &one_value, &ownTimeStep);
        if (result != 1) return couplingFailed("kelva_com_write_c", result);
        result = kelva_com_read_c(&port, &otherTemperature, &one_value, &time, &endTime);
        if (result != 1) return couplingFailed("kelva_com_read_c", result);

        double energy = own->heatCapacity * temperature + otherHeatCapacity * otherTemperature;
        double drift = fabs(energy - energy0) / energy0;
        if (drift > worstDrift) worstDrift = drift;
        if (step % kShowEvery == 0) {
            printf("%s: step %3d  t = %5.0f s  T_%s = %8.4f K  T_%s = %8.4f K  heat into %s %9.3f W\n", caseName,
                   (int)step, time, caseName, temperature, otherName, otherTemperature, caseName,
                   kConductance * (otherTemperature - temperature));
            fflush(stdout);
        }
        if (step == kSteps) break; /* the last exchange only shares the final temperatures */
        double heat = kConductance * (otherTemperature - temperature) * kTimeStep;
        temperature += heat / own->heatCapacity;
    }

    /* Agree on the run count: announce this case's, see the other's (it was
     * sent before the other case's last value, which is read here), and take
     * the larger. */
    int32_t runCount = own->runCount;
    result = kelva_plus_sync_nrun_c(&runCount);
    if (result != 0) return couplingFailed("kelva_plus_sync_nrun_c", result);
    {
        double token = 0.0;
        double time = (kSteps + 1) * kTimeStep;
        result = kelva_com_write_c(&port, &token, &one_value, &ownTimeStep);
        if (result != 1) return couplingFailed("kelva_com_write_c", result);
        result = kelva_com_read_c(&port, &token, &one_value, &time, &endTime);
        if (result != 1) return couplingFailed("kelva_com_read_c", result);
    }
    result = kelva_plus_sync_nrun_c(&runCount);
    if (result != 0) return couplingFailed("kelva_plus_sync_nrun_c", result);
    printf("%s: run count agreed: %d (this case alone: %d)\n", caseName, (int)runCount, (int)own->runCount);

    result = kelva_com_teardown_c(&port);
    if (result != 0) return couplingFailed("kelva_com_teardown_c", result);

    double seconds = 0.0;
    int32_t readTimer = 0;
    cputime_spent(&readTimer, &seconds);
    write_cputime(&readTimer);

    int ok = 1;
    printf(
        "%s: %d steps of %g s in %.3f s wall time; T_%s = %.4f K, T_%s = %.4f K, equilibrium %.4f K; "
        "worst energy drift %.1e (relative)\n",
        caseName, (int)kSteps, kTimeStep, seconds, caseName, temperature, otherName, otherTemperature, equilibrium,
        worstDrift);
    if (!(worstDrift <= kEnergyTolerance)) {
        printf("%s: FAILED: energy not conserved: drift %.3e exceeds %.0e\n", caseName, worstDrift, kEnergyTolerance);
        ok = 0;
    }
    if (!(fabs(temperature - equilibrium) <= kTemperatureTolerance) ||
        !(fabs(otherTemperature - equilibrium) <= kTemperatureTolerance)) {
        printf("%s: FAILED: the bodies did not reach the equilibrium %.4f K within %.2f K\n", caseName, equilibrium,
               kTemperatureTolerance);
        ok = 0;
    }
    int32_t largest = bodies[0].runCount > bodies[1].runCount ? bodies[0].runCount : bodies[1].runCount;
    if (runCount != largest) {
        printf("%s: FAILED: run count %d, expected the larger of the two, %d\n", caseName, (int)runCount, (int)largest);
        ok = 0;
    }
    printf("%s: %s\n", caseName,
           ok ? "OK: energy conserved, both bodies at the same equilibrium temperature" : "FAILED");
    fflush(stdout);
    return ok ? 0 : 1;
}
