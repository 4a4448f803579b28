// winget's table layout, for feeding the parsers what winget really prints: a column is as wide as
// its widest cell (header included) over the first 50 rows plus one blank; when the whole line is
// wider than the 120 columns of a redirected console the first columns give way; a cell that does
// not fit is cut and ends "…". The header sits behind spinner frames, as winget leaves them.
#pragma once

#include <string>
#include <vector>

#include "base/text.h"

namespace veltrane::winget::testutil {

inline std::string fitCell(const std::string& cell, size_t w, bool pad) {
  std::string out;
  if (text::DisplayWidth(cell) <= w) {
    out = cell;
  } else {
    size_t used = 0;
    for (size_t i = 0; i < cell.size();) {
      size_t n;
      char32_t r = text::DecodeRune(cell, i, n);
      size_t rw = size_t(text::RuneWidth(r));
      if (used + rw > w - 1) break;
      out.append(cell, i, n);
      used += rw;
      i += n;
    }
    out += "…";
  }
  if (pad)
    while (text::DisplayWidth(out) < w) out += ' ';
  return out;
}

inline std::string Table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
                         size_t console = 120) {
  size_t n = header.size();
  std::vector<size_t> w(n);
  for (size_t k = 0; k < n; ++k) {
    w[k] = text::DisplayWidth(header[k]);
    for (size_t i = 0; i < rows.size() && i < 50; ++i) w[k] = std::max(w[k], text::DisplayWidth(rows[i][k]));
  }
  auto total = [&] {
    size_t t = n - 1;
    for (size_t x : w) t += x;
    return t;
  };
  for (size_t k = 0; k < n && total() > console; ++k) {
    size_t excess = total() - console;
    size_t floor = std::max<size_t>(text::DisplayWidth(header[k]), 8);
    if (w[k] > floor) w[k] -= std::min(excess, w[k] - floor);
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string l;
    for (size_t k = 0; k < n; ++k) {
      if (k) l += ' ';
      l += fitCell(cells[k], w[k], k + 1 < n);
    }
    return l;
  };
  std::string out = "\r   - \r   \\ \r   | \r          \r" + line(header) + "\r\n" + std::string(total(), '-') + "\r\n";
  for (auto& r : rows) out += line(r) + "\r\n";
  return out;
}

}  // namespace veltrane::winget::testutil
