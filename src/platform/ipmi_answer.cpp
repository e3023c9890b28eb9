/*
 * Implements the bounds-checked reads of an IPMI answer. Answer::Fields hands out an AnswerFields
 * only when the request succeeded and the received length covers the layout's needs. After that,
 * each read passes through Checked, which stops the program on a field the layout does not hold.
 */
#include "platform/ipmi_answer.h"

#include <cstdlib>

#include "platform/ZRMIPMITrace.h"

namespace quon::ipmi {

// Holds rejects fields beyond what the layout was checked for. The size test rejects an
// AnswerFields built over fewer bytes than its layout needs. Either case aborts. A width of 0
// gives an empty span.
std::span<const std::uint8_t> AnswerFields::Checked(AnswerField field) const {
    // Only fields of the checked layout; the layout lies within the bytes.
    if (!m_layout.Holds(field) || field.end() > m_bytes.size()) std::abort();
    if (field.width == 0) return {};
    return m_bytes.subspan(field.offset, field.width);
}

std::uint8_t AnswerFields::Byte(AnswerField field) const { return Checked(field)[0]; }

std::uint16_t AnswerFields::Le16(AnswerField field) const {
    const auto bytes = Checked(field);
    if (bytes.size() != 2) std::abort();
    // With the bytes {0x34, 0x12}, Le16 gives 0x1234 and Be16 gives 0x3412.
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

std::uint16_t AnswerFields::Be16(AnswerField field) const {
    const auto bytes = Checked(field);
    if (bytes.size() != 2) std::abort();
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

std::string AnswerFields::Text(AnswerField field) const {
    std::string text;
    for (std::uint8_t b : Checked(field)) {
        if (b == 0) break;
        text.push_back(static_cast<char>(b));
    }
    return text;
}

std::string AnswerFields::TextToEnd(AnswerField first) const {
    // Checked only proves that the first byte lies in the layout. The text itself may run past the
    // layout, up to the end of what was received.
    Checked(first);
    std::string text;
    for (const std::uint8_t b : ReceivedFrom(first, m_bytes.size())) {
        if (b == 0) break;
        text.push_back(static_cast<char>(b));
    }
    return text;
}

std::span<const std::uint8_t> AnswerFields::ReceivedFrom(AnswerField first,
                                                         std::size_t most) const {
    // For example, with 20 bytes received, an offset of 5 and most of 100, this gives bytes 5 to
    // 19. An offset of 20 or more gives nothing.
    if (first.offset >= m_bytes.size()) return {};
    return m_bytes.subspan(first.offset, std::min(most, m_bytes.size() - first.offset));
}

std::uint32_t Answer::Received() const {
    // A failed request counts as zero bytes, so every Carries test fails and CompletionCode and
    // Fields give nothing.
    if (m_result != IPMI_SUCCESS) return 0;
    // The clamp keeps a responseLength larger than the buffer from reading past the response
    // array.
    return std::min(m_buffer.responseLength, IPMI_MAX_BUFFER_LENGTH);
}

std::optional<std::uint8_t> Answer::CompletionCode() const {
    if (!Carries(kCompletionCodeField)) return std::nullopt;
    return m_buffer.response[kCompletionCodeField.offset];
}

std::optional<AnswerFields> Answer::Fields(const AnswerLayout& layout) const {
    if (m_result != IPMI_SUCCESS) return std::nullopt;
    const std::uint32_t received = Received();
    // The log line names the request's first two bytes, its network function and command.
    if (received < layout.needs()) {
        ZRMIPMI_ERROR(
            "IPMI answer 0x%02x 0x%02x of %u bytes is too short for its fields (%u bytes)",
            m_buffer.request[0], m_buffer.request[1], received, layout.needs());
        return std::nullopt;
    }
    return AnswerFields(std::span<const std::uint8_t>(m_buffer.response, received), layout);
}

}  // namespace quon::ipmi
