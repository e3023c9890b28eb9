// The fields of an IPMI answer and their bounds-checked reading. Each answer's
// layout is declared once, as the fields its reader takes; an answer is read
// only after it was checked, in one place, to carry every byte of its layout,
// so that a field the controller did not send can never read as zero. An
// answer too short for its layout counts as a failed request.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/IPMICommandBuffer.h"

namespace quon::ipmi {

// Bytes of an answer, counted from its network-function byte (response byte 0):
// the completion code is byte 2, response data byte n (counted after the
// completion code) is byte n + 3.
struct AnswerField {
    std::uint32_t offset = 0;
    std::uint32_t width = 1;
    // The bytes an answer needs to carry the field: none for an empty one.
    constexpr std::uint32_t end() const { return width == 0 ? 0 : offset + width; }
};

inline constexpr AnswerField kCompletionCodeField{2, 1};

// Response data byte n and the `width` bytes from it.
constexpr AnswerField DataField(std::uint32_t n, std::uint32_t width = 1) {
    return AnswerField{n + 3, width};
}

// The bytes an answer's fields need, completion code included.
class AnswerLayout {
  public:
    template <class... Fields>
    constexpr explicit AnswerLayout(Fields... fields)
        : m_needs(std::max({kCompletionCodeField.end(), fields.end()...})) {}

    constexpr std::uint32_t needs() const { return m_needs; }
    constexpr bool Holds(AnswerField field) const { return field.end() <= m_needs; }
    // An answer of the length its request expects carries the whole layout:
    // a layout that asked for more would fail every answer of that length.
    constexpr bool FitsIn(std::uint32_t expected) const { return m_needs <= expected; }

  private:
    std::uint32_t m_needs;
};

// An answer that carries only its completion code: setters and the like.
inline constexpr AnswerLayout kCompletionCodeOnly{};

// The fields of an answer that was found to carry its whole layout. Reading a
// field outside that layout is a fault of the reader, not of the controller:
// it stops the program rather than read bytes nobody checked.
class AnswerFields {
  public:
    AnswerFields(std::span<const std::uint8_t> bytes, const AnswerLayout& layout)
        : m_bytes(bytes), m_layout(layout) {}

    std::span<const std::uint8_t> Bytes(AnswerField field) const { return Checked(field); }
    std::uint8_t Byte(AnswerField field) const;
    std::uint16_t Le16(AnswerField field) const;
    std::uint16_t Be16(AnswerField field) const;
    // The field's bytes up to its first zero byte.
    std::string Text(AnswerField field) const;
    // From the field's first byte up to the first zero byte or the end of
    // what was received (the field itself is the text's first byte).
    std::string TextToEnd(AnswerField first) const;
    // The bytes received from the field's first byte on, at most `most`:
    // fewer when the answer ended sooner, none when it ended before the
    // field. The field need not lie in the layout: the caller decides
    // whether what arrived is enough.
    std::span<const std::uint8_t> ReceivedFrom(AnswerField first, std::size_t most) const;
    // Every byte received, from the network function on.
    std::span<const std::uint8_t> Received() const { return m_bytes; }

  private:
    std::span<const std::uint8_t> Checked(AnswerField field) const;

    std::span<const std::uint8_t> m_bytes;
    AnswerLayout m_layout;
};

// One request's answer as the IPMI library left it in the caller's buffer.
class Answer {
  public:
    Answer(const IPMICommandBuffer& buffer, std::uint32_t libraryResult)
        : m_buffer(buffer), m_result(libraryResult) {}

    // The library's result: 0, or the failure code (257, 320).
    std::uint32_t LibraryResult() const { return m_result; }
    // Response bytes received: the data length plus the two header bytes, at
    // most the buffer; none when the request failed.
    std::uint32_t Received() const;
    // The completion code; none when the request failed or the answer ended
    // before it.
    std::optional<std::uint8_t> CompletionCode() const;
    // The answer carries every byte of the layout (its completion code among them).
    bool Carries(const AnswerLayout& layout) const { return Received() >= layout.needs(); }
    bool Carries(AnswerField field) const { return Received() >= field.end(); }
    // The fields, when the answer carries the whole layout.
    std::optional<AnswerFields> Fields(const AnswerLayout& layout) const;

  private:
    const IPMICommandBuffer& m_buffer;
    std::uint32_t m_result;
};

}  // namespace quon::ipmi
