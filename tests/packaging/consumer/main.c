/* consumer: a host that knows Kelva Plus only through its installed header
 * and library. It registers a message callback, calls kelva_synchronize and
 * times a short stretch with cputime_spent and write_cputime, and checks what
 * comes back: exit status 0 and the line "consumer: OK" when all is right. */
#include <kelvaplus.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

static int lines;     /* message lines received */
static int malformed; /* lines whose kind or lengths were wrong */

static void KELVA_CALL onMessage(int32_t kind, int32_t length, const char* text, int32_t length2) {
    ++lines;
    if (kind != 6 || length != length2 || text == NULL || (size_t)length != strlen(text)) ++malformed;
    printf("consumer: message: %s%s", text != NULL ? text : "(null)",
           length > 0 && text != NULL && text[length - 1] == '\n' ? "" : "\n");
}

static int failures;
static void check(int ok, const char* what) {
    if (!ok) {
        printf("consumer: FAILED: %s\n", what);
        ++failures;
    }
}

int main(void) {
    int32_t start = 1;
    int32_t read = 0;
    double seconds = -1.0;
    double later = -1.0;
    volatile double sink = 0.0;

    kelva_plus_write_callback(onMessage);
    check(kelva_synchronize() == 0, "kelva_synchronize returns 0");

    check(cputime_spent(&start, &seconds) == 0, "cputime_spent(1) returns 0");
    check(seconds == -1.0, "cputime_spent(1) leaves the seconds as they were");
    for (int i = 0; i < 100000; ++i) sink += 0.5 * (double)i;
    check(cputime_spent(&read, &seconds) == 0, "cputime_spent(0) returns 0");
    check(cputime_spent(&read, &later) == 0, "a second cputime_spent(0) returns 0");
    check(isfinite(seconds) && seconds >= 0.0 && seconds < 60.0, "the seconds are a small positive number");
    check(later >= seconds, "a later reading is not smaller");
    printf("consumer: %.6f s, then %.6f s\n", seconds, later);

    /* The first start of write_cputime with a callback registered tells the
     * counter's frequency and resolution: two lines through the callback. */
    check(write_cputime(&start) == 0, "write_cputime(1) returns 0");
    check(lines == 2, "write_cputime(1) sends two lines to the callback");
    check(write_cputime(&read) == 0, "write_cputime(0) returns 0");
    check(lines == 3, "write_cputime(0) sends one line");
    check(malformed == 0, "every line has kind 6, twice its length and a terminating zero");

    kelva_plus_write_callback(NULL);
    check(write_cputime(&read) == 0 && lines == 3, "no line reaches an unregistered callback");

    if (failures == 0) printf("consumer: OK\n");
    return failures == 0 ? 0 : 1;
}
