#include "sim/keyboard.h"

#include <cstring>

namespace sim {

namespace {

// The US layout's characters by scan code (02h to 39h), without and with
// Shift; 0 where the key gives no character of its own.
constexpr uint8_t FIRST_SCAN = 0x01;
const char PLAIN[] =
    "\x1b"
    "1234567890-=\x08\t"
    "qwertyuiop[]\r\0"
    "asdfghjkl;'`\0\\"
    "zxcvbnm,./\0*\0 ";
const char SHIFTED[] =
    "\x1b"
    "!@#$%^&*()_+\x08\t"
    "QWERTYUIOP{}\r\0"
    "ASDFGHJKL:\"~\0|"
    "ZXCVBNM<>?\0*\0 ";
constexpr uint8_t LAST_SCAN = FIRST_SCAN + sizeof PLAIN - 2;

struct NamedKey {
    const char* name;
    Key key;
};
const NamedKey NAMED[] = {
    {"enter", {0x1C, false, false}},     {"esc", {0x01, false, false}},
    {"space", {0x39, false, false}},     {"tab", {0x0F, false, false}},
    {"backspace", {0x0E, false, false}}, {"comma", {0x33, false, false}},
    {"ctrl-break", {SCAN_SCROLL_LOCK, true, false}},
};

bool is_letter_scan(uint8_t scan)
{
    const char c = PLAIN[scan - FIRST_SCAN];
    return c >= 'a' && c <= 'z';
}

}  // namespace

bool parse_key(const char* text, Key* key)
{
    for (const NamedKey& n : NAMED) {
        if (std::strcmp(text, n.name) == 0) {
            *key = n.key;
            return true;
        }
    }
    const bool ctrl = std::strncmp(text, "ctrl-", 5) == 0;
    const char* rest = ctrl ? text + 5 : text;
    if (rest[0] == '\0' || rest[1] != '\0' || rest[0] < 0x20 || rest[0] > 0x7E)
        return false;
    for (uint8_t scan = FIRST_SCAN; scan <= LAST_SCAN; ++scan) {
        const bool plain = PLAIN[scan - FIRST_SCAN] == rest[0];
        if (!plain && SHIFTED[scan - FIRST_SCAN] != rest[0])
            continue;
        // Ctrl goes with the letters only: ctrl-a to ctrl-z.
        if (ctrl && !(plain && is_letter_scan(scan)))
            return false;
        *key = Key{scan, ctrl, !plain};
        return true;
    }
    return false;
}

const char* key_names_text()
{
    return "a character, enter, esc, space, tab, backspace, comma, ctrl-a to ctrl-z or ctrl-break";
}

bool bios_key_word(uint8_t scan, bool ctrl, bool shift, uint16_t* word)
{
    if (scan < FIRST_SCAN || scan > LAST_SCAN)
        return false;
    const auto c = static_cast<uint8_t>((shift ? SHIFTED : PLAIN)[scan - FIRST_SCAN]);
    if (c == 0)
        return false;
    uint8_t character = c;
    if (ctrl) {
        // Ctrl with a letter gives 01h to 1Ah; the BIOS keeps no word for
        // Ctrl with most other keys.
        if (!is_letter_scan(scan))
            return false;
        character = static_cast<uint8_t>(PLAIN[scan - FIRST_SCAN] - 'a' + 1);
    }
    *word = static_cast<uint16_t>(scan << 8 | character);
    return true;
}

void Keyboard::type(uint64_t clock, Key key)
{
    uint64_t at = clock;
    if (!queue_.empty() && queue_.back().due > at)
        at = queue_.back().due;
    auto send = [&](uint8_t code) {
        queue_.push_back(Byte{at, clock, code});
        at += KEY_BYTE_CLOCKS;
    };
    const uint8_t modifier = key.ctrl ? SCAN_CTRL : key.shift ? SCAN_LEFT_SHIFT : 0;
    if (modifier != 0)
        send(modifier);
    send(key.scan);
    send(static_cast<uint8_t>(key.scan | SCAN_RELEASE));
    if (modifier != 0)
        send(static_cast<uint8_t>(modifier | SCAN_RELEASE));
}

bool Keyboard::offer(uint64_t now)
{
    if (full_ || queue_.empty() || queue_.front().due > now)
        return false;
    data_ = queue_.front().code;
    data_typed_at_ = queue_.front().typed_at;
    queue_.pop_front();
    full_ = true;
    return true;
}

}  // namespace sim
