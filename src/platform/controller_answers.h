// The layouts of the controller's answers that more than one IPMI user reads:
// the brand, lockdown and generation entry points, the identity-module
// commands and the USB-NIC helper ask the same questions.
#pragma once

#include "platform/ipmi_answer.h"

namespace quon::ipmi::answers {

// 30 D0 01 29 (lockdown): the flag is response byte 10.
namespace lockdown {
inline constexpr AnswerField kLocked = DataField(7);
inline constexpr AnswerLayout kLayout{kLocked};
}  // namespace lockdown

// 30 BD (system generation): the generation code is response byte 8.
namespace generation {
inline constexpr AnswerField kCode = DataField(5);
inline constexpr AnswerLayout kLayout{kCode};
}  // namespace generation

// 30 A9 12 (identity-module status): the status is response byte 5.
namespace pm_status {
inline constexpr AnswerField kStatus = DataField(2);
inline constexpr AnswerLayout kLayout{kStatus};
}  // namespace pm_status

// 30 A9 13 and 14 (default and product names): the text runs from response
// byte 5 to its NUL or the end of the answer, so its first byte must be there.
namespace brand_name {
inline constexpr AnswerField kFirstByte = DataField(2);
inline constexpr AnswerLayout kLayout{kFirstByte};
}  // namespace brand_name

// 30 A2 21 (begin secure update): the busy state is response byte 4, the
// session response bytes 5 (low) and 6 (high).
namespace secure_update_begin {
inline constexpr AnswerField kBusyState = DataField(1);
inline constexpr AnswerField kSession = DataField(2, 2);
inline constexpr AnswerLayout kLayout{kBusyState, kSession};
}  // namespace secure_update_begin

}  // namespace quon::ipmi::answers
