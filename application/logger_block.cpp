// logger_block.cpp - LOGGER_init__ and LOGGER_body__.
#include "logger_block.h"

using namespace iec;

extern "C" {

void LOGGER_init__(LOGGER *data__, BOOL retain) {
    init(data__->EN, 1, retain);
    init(data__->ENO, 1, retain);
    init(data__->SEND, 0, retain);
    init(data__->TEXT, STRING{}, retain);
    init(data__->SEVERITY, LOG_INFO, retain);
    init(data__->SEND_PREV, 0, retain);
}

void LOGGER_body__(LOGGER *data__) {
    if (!enter_block(data__)) return;

    if (read(data__->SEND) && !read(data__->SEND_PREV)) {
        const STRING text = read(data__->TEXT);
        // The length byte is handed on as a signed 8-bit value: a negative
        // one becomes a huge size, which the log refuses as too big. Only a
        // forced value can exceed STR_MAX_LEN; then the cell's characters are
        // all there is to log, so at most STR_MAX_LEN of them are.
        int32_t length = text.len;
        if (length > STR_MAX_LEN) length = STR_MAX_LEN;
        const auto level = static_cast<uint8_t>(read(data__->SEVERITY));
        LogMessage(level, text.body, static_cast<uint32_t>(length));
    }

    write(data__->SEND_PREV, read(data__->SEND));
}

}  // extern "C"
