// Placeholder until the color specification parser lands.
#include "color_spec.h"

int32_t ColorSpecToRgb(const char* spec, RgbColor* color) {
    (void)spec;
    (void)color;
    return 0;
}
