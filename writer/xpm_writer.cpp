#include "xpm_writer.h"

int32_t WriteXpmFile(SaveRequest* request) {
    (void)request;
    return FLT_ERR_FORMAT;
}
