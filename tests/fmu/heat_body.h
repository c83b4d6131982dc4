/* The body of the heat example (examples/heat_case.c) as a co-simulation
 * model: a heat capacity C at the temperature T, in contact through the
 * conductance G with another body at T_other. One step is one explicit Euler
 * step with the same operations as the example's case, so that a coupling of
 * this FMU with the example's C case conserves the energy exactly as two C
 * cases do. Both FMI versions' test FMUs keep their state in this struct. */
#ifndef KELVA_TEST_HEAT_BODY_H
#define KELVA_TEST_HEAT_BODY_H

#include <stdint.h>

/* The value references, the same in both versions' model descriptions. */
enum {
    kRefTemperature = 0,        /* T, output, K */
    kRefOtherTemperature = 1,   /* T_other, input, K */
    kRefHeatCapacity = 2,       /* C, parameter, J/K */
    kRefConductance = 3,        /* G, parameter, W/K */
    kRefInitialTemperature = 4, /* T0, parameter, K */
    kRefSteps = 5,              /* steps, Integer output: the steps done */
    kRefCount = 6
};

/* The build makes a failing FMU from the same source with
 * HEAT_BODY_FAIL_AT_STEP: that doStep (counted from 1) fails. */
#ifndef HEAT_BODY_FAIL_AT_STEP
#define HEAT_BODY_FAIL_AT_STEP 0
#endif
/* And one that ends the simulation itself with HEAT_BODY_END_AT_STEP: that
 * doStep asks the importer to end (FMI 2.0: fmi2Discard and fmi2Terminated,
 * FMI 3.0: terminateSimulation). */
#ifndef HEAT_BODY_END_AT_STEP
#define HEAT_BODY_END_AT_STEP 0
#endif

struct HeatBody {
    double values[kRefCount]; /* the Real variables by reference (steps unused here) */
    int32_t steps;
    int initialized; /* the initialization has ended */
};

static void heatBodyStart(struct HeatBody* body) {
    body->values[kRefTemperature] = 373.15;
    body->values[kRefOtherTemperature] = 293.15;
    body->values[kRefHeatCapacity] = 385.0;
    body->values[kRefConductance] = 10.0;
    body->values[kRefInitialTemperature] = 373.15;
    body->values[kRefSteps] = 0.0;
    body->steps = 0;
    body->initialized = 0;
}

/* The end of the initialization: the temperature starts at T0. */
static void heatBodyInitialized(struct HeatBody* body) {
    body->values[kRefTemperature] = body->values[kRefInitialTemperature];
    body->initialized = 1;
}

/* One step of h seconds; returns 0 when the step fails as built to. */
static int heatBodyStep(struct HeatBody* body, double h) {
    if (HEAT_BODY_FAIL_AT_STEP > 0 && body->steps + 1 == HEAT_BODY_FAIL_AT_STEP) return 0;
    double temperature = body->values[kRefTemperature];
    double heat = body->values[kRefConductance] * (body->values[kRefOtherTemperature] - temperature) * h;
    temperature += heat / body->values[kRefHeatCapacity];
    body->values[kRefTemperature] = temperature;
    body->steps += 1;
    return 1;
}

/* Whether the next step is the one at which the model ends the simulation;
 * it is then not made. */
static int heatBodyEndsNow(const struct HeatBody* body) {
    return HEAT_BODY_END_AT_STEP > 0 && body->steps + 1 == HEAT_BODY_END_AT_STEP;
}

/* Whether a Real reference may be written: the input always, the
 * parameters before the initialization ends, T and steps never. */
static int heatBodyWritable(const struct HeatBody* body, uint32_t reference) {
    if (reference == kRefOtherTemperature) return 1;
    return !body->initialized &&
           (reference == kRefHeatCapacity || reference == kRefConductance || reference == kRefInitialTemperature);
}

#endif
