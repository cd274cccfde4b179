// The keyboard and its controller, as a pure model in virtual time: keys
// typed at given timer clocks become scan codes (set 1, a US layout), which
// the controller hands over one at a time through port 60h. A byte is
// offered (IRQ 1 raised) once it is due and the one before it has been
// read from port 60h, as the AT's controller holds its next byte back
// until the output buffer is read. (The XT's acknowledge through port 61h
// bit 7 is not modelled: reading port 60h frees the buffer on either.)
//
// A key with Ctrl or Shift is typed as the PC's keyboard sends it: the
// modifier's make code, the key's make and break codes, the modifier's
// break code, each KEY_BYTE_CLOCKS after the one before. Ctrl-Break is Ctrl
// with the Scroll Lock key (the 83-key keyboard's Break).
//
// The BIOS's side (the translation into the buffer's words, the Ctrl and
// Shift states) is bios_key_word here; the buffer itself and the handler
// that fills it are the PC's (sim/pc.h).
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "sim/pit.h"

namespace sim {

// Scan codes the BIOS treats apart.
constexpr uint8_t SCAN_CTRL = 0x1D;
constexpr uint8_t SCAN_LEFT_SHIFT = 0x2A;
constexpr uint8_t SCAN_RIGHT_SHIFT = 0x36;
constexpr uint8_t SCAN_SCROLL_LOCK = 0x46;  // with Ctrl: Break
constexpr uint8_t SCAN_RELEASE = 0x80;      // set in a key's break code

// About a millisecond between the bytes of one key.
constexpr uint64_t KEY_BYTE_CLOCKS = PIT_CLOCK_HZ / 1000;

struct Key {
    uint8_t scan = 0;
    bool ctrl = false;
    bool shift = false;
    bool operator==(const Key&) const = default;
};

// The key when no other is named: a plain 'a'.
constexpr Key DEFAULT_KEY = {0x1E, false, false};

// A key as it is written on the command line: one printable character
// ("a", "Q", "?"), or a name: enter, esc, space, tab, backspace, comma,
// ctrl-a to ctrl-z (ctrl-c among them) and ctrl-break. False when it is
// none of these.
bool parse_key(const char* text, Key* key);
// What parse_key takes, for messages and help.
const char* key_names_text();

// The word the BIOS puts in its buffer for a make code with the Ctrl and
// Shift keys as given: the scan code high, the character low. False for a
// key the BIOS keeps no word for (a modifier, a key it ignores).
bool bios_key_word(uint8_t scan, bool ctrl, bool shift, uint16_t* word);

class Keyboard {
public:
    // Queues the bytes of `key`, the first at `clock` (keys queued later
    // follow in the order they are typed).
    void type(uint64_t clock, Key key);
    // When the next byte is offered: NEVER while one waits to be read, or
    // when nothing more is typed.
    uint64_t next_clock() const { return full_ || queue_.empty() ? NEVER : queue_.front().due; }
    // Offers the next byte (due by now): true, the caller raises IRQ 1.
    bool offer(uint64_t now);
    // Port 60h: the byte offered last, which frees the buffer for the next.
    uint8_t read_data()
    {
        full_ = false;
        return data_;
    }
    // The clock at which the key behind the byte offered last was typed.
    uint64_t data_typed_at() const { return data_typed_at_; }

private:
    struct Byte {
        uint64_t due;
        uint64_t typed_at;
        uint8_t code;
    };
    std::deque<Byte> queue_;
    uint8_t data_ = 0;
    uint64_t data_typed_at_ = 0;
    bool full_ = false;
};

}  // namespace sim
