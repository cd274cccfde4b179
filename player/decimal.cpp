// The rule for the play rate's text: decimal digits and nothing else.
#include "player/klangor.h"

int32_t decimal_value(const char* text)
{
    int32_t value = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9')
            return -1;
        // Hold anything above the highest rate just above it: no count of
        // digits can then overflow into an accepted rate.
        if (value <= RATE_MAX_HZ)
            value = value * 10 + (*text - '0');
        if (value > RATE_MAX_HZ)
            value = RATE_MAX_HZ + 1;
    }
    return value;
}
