// The exit statuses of both tools, which scripts tell apart.
#pragma once

namespace toolkit {

inline constexpr int kOk = 0;
// What was looked for is missing or not sound: a finding, a missing record,
// a difference, a block that is erased or cut off.
inline constexpr int kFound = 1;
inline constexpr int kFailed = 2;   // any error, said on standard error
inline constexpr int kDamaged = 3;  // a damaged block was read: what is printed may be wrong

}  // namespace toolkit
