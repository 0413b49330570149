// The one CSV writer of the system: records of text fields separated by commas, each record
// ended by a line feed (no carriage return, no byte-order mark).
//
// A field is enclosed in double quotes, with every double quote inside it doubled, when it
// contains a comma, a double quote, a carriage return or a line feed, when it begins with a
// white-space character, or when it is exactly "\."; an empty field is written empty.
//
// Spreadsheets run a cell that begins with "=", "+", "-" or "@" (and, in some of them, with a tab
// or a carriage return) as a formula. The exported cells come from certificates, targets, audit
// events and vendor requests, so anyone able to name one of those could plant a formula in the
// file a staff member opens. Such cells are therefore written with a leading "'", which the
// spreadsheet shows as text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::base {

// The cell as written: guarded against formulas, then quoted when needed.
std::string CSVField(std::string_view cell);
// Appends one record and its line feed.
void AppendCSVRecord(std::string& out, const std::vector<std::string>& cells);

}  // namespace tarnwick::base
