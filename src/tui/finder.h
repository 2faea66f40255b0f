// The sentence finder, the reply panel, the prompt line and the key hints.
#pragma once

#include <string_view>
#include <vector>

#include "tui/render.h"
#include "tui/snapshot.h"

namespace vask::tui {

// Indices into Sentences of the rows whose lower-cased "Say Does" contains the trimmed,
// lower-cased query, in table order; every row for an empty query.
std::vector<int> matching(std::string_view query);
// The finder's clamped highlighted position among count matches (count > 0).
int highlighted(int chosen, int count);
// The finder, shown in place of the main view; exactly h lines.
std::vector<line> menuBody(const screenState& state, int h);
// The last reply, at most limit lines; a cut reply ends with "… N more lines" and the key that
// reads it whole.
std::vector<line> replyBody(const screenState& state, int limit);
// The same with each line wrapped on words at width cells (no wrapping when width is 0 or
// less): a reply whose rows fit in limit shows whole; a longer one shows a page of rows from
// the line scrolled to, and the line that names what is left.
std::vector<line> replyBody(const screenState& state, int limit, int width);
// The reply box's mark for the key that opens the reader.
inline constexpr std::string_view kReadsAll = " · Enter reads all";
// caution for a failed reply, settled otherwise.
Role replyRole(bool failed);
// The prompt line with its block cursor, cut to w.
line promptLine(const screenState& state, int w);
// The key hints, long from 48 cells on, cut to w.
line hints(const screenState& state, int w);

}  // namespace vask::tui
