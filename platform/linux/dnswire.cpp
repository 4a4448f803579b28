/*
 * Writes DNS queries and reads the replies. BuildQuery encodes a single question; ParseReply reads
 * the header and the echoed question, collects the usable answer records and then follows CNAMEs
 * from the question's name to its addresses. Offsets are checked against the message length before
 * use, and a malformed message gives nullopt. Matching a reply to its query is left to the caller,
 * who gets the id, type and lower-case name for it.
 */
#include "platform/linux/dnswire.h"

#include <arpa/inet.h>

#include <algorithm>

namespace veltrane::platform::net::dns {
namespace {

constexpr size_t kHeader = 12;
constexpr size_t kMaxName = 255;
constexpr int kMaxChain = 16;  // CNAME hops; a longer chain is a loop or an attack

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct Reader {
  std::string_view m;

  bool u16(size_t at, uint16_t& out) const {
    if (at + 2 > m.size()) return false;
    // Network byte order, high byte first. The casts keep a char above 0x7f from being
    // sign-extended into the other bits.
    out = static_cast<uint16_t>((static_cast<uint8_t>(m[at]) << 8) | static_cast<uint8_t>(m[at + 1]));
    return true;
  }

  // The name at `at`, lower case, dotted; `next` is the offset after its in-place part. Pointers
  // must go backwards, which ends every loop.
  bool name(size_t at, std::string& out, size_t& next) const {
    out.clear();
    bool jumped = false;
    // Starts at 1 for the closing zero byte; each label adds its length byte and its characters,
    // so "a.bc" counts 1 + 2 + 3 = 6.
    size_t wire = 1;
    size_t limit = at;  // a pointer must land before the start of what it continues
    while (true) {
      if (at >= m.size()) return false;
      uint8_t len = static_cast<uint8_t>(m[at]);
      if ((len & 0xc0) == 0xc0) {
        if (at + 2 > m.size()) return false;
        // The low 14 bits are an offset from the start of the message: C0 0C gives 12, the first
        // byte after the header.
        size_t to = (static_cast<size_t>(len & 0x3f) << 8) | static_cast<uint8_t>(m[at + 1]);
        if (to >= limit) return false;
        // Only the first pointer sets next, since the record goes on right behind it, wherever the
        // name itself leads.
        if (!jumped) next = at + 2;
        jumped = true;
        limit = to;
        at = to;
        continue;
      }
      if (len & 0xc0) return false;  // the extended label types are not in use
      if (len == 0) {
        if (!jumped) next = at + 1;
        return true;
      }
      if (at + 1 + len > m.size()) return false;
      wire += 1 + len;
      if (wire > kMaxName) return false;
      if (!out.empty()) out += '.';
      for (size_t i = 0; i < len; ++i) out += lower(m[at + 1 + i]);
      at += 1 + len;
    }
  }
};

struct Record {
  std::string owner;
  uint16_t type = 0;
  std::string data;  // the target name of a CNAME, the address text of A and AAAA
};

}  // namespace

std::optional<std::string> BuildQuery(uint16_t id, std::string_view name, uint16_t type) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // 253 characters plus the first length byte and the closing zero make 255, the limit kMaxName
  // sets for reading.
  if (name.empty() || name.size() > 253) return std::nullopt;
  std::string q;
  q += static_cast<char>(id >> 8);
  q += static_cast<char>(id & 0xff);
  q += '\x01';  // recursion desired
  q += '\x00';
  q.append("\x00\x01\x00\x00\x00\x00\x00\x00", 8);  // one question
  size_t start = 0;
  // After the last label start is one past the size. A dot still at the end, as in "a..", leaves
  // start equal to the size, and the empty label is refused.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    size_t len = dot - start;
    if (len == 0 || len > 63) return std::nullopt;
    q += static_cast<char>(len);
    q.append(name.substr(start, len));
    start = dot + 1;
  }
  q += '\x00';
  q += static_cast<char>(type >> 8);
  q += static_cast<char>(type & 0xff);
  q.append("\x00\x01", 2);  // class IN
  return q;
}

std::optional<Reply> ParseReply(std::string_view msg) {
  Reader r{msg};
  uint16_t id, flags, qd, an;
  if (msg.size() < kHeader || !r.u16(0, id) || !r.u16(2, flags) || !r.u16(4, qd) || !r.u16(6, an)) {
    return std::nullopt;
  }
  if (!(flags & 0x8000) || qd != 1) return std::nullopt;  // not a reply, or not to one question
  Reply out;
  out.id = id;
  out.truncated = flags & 0x0200;
  out.rcode = flags & 0x000f;
  size_t at = kHeader;
  uint16_t qclass;
  // name takes its offset by value, so the same variable can receive the position after it.
  if (!r.name(at, out.qname, at) || !r.u16(at, out.qtype) || !r.u16(at + 2, qclass)) return std::nullopt;
  at += 4;
  std::vector<Record> recs;
  // A false record count does no harm: each record needs at least 11 bytes, so the reads soon run
  // out of message.
  for (uint16_t i = 0; i < an; ++i) {
    Record rec;
    uint16_t cls, rdlen;
    if (!r.name(at, rec.owner, at) || !r.u16(at, rec.type) || !r.u16(at + 2, cls) || !r.u16(at + 8, rdlen)) {
      return std::nullopt;
    }
    size_t rd = at + 10;
    if (rd + rdlen > msg.size()) return std::nullopt;
    // Moved on before the record is judged, so skipping a class or type below still lands on the
    // next record.
    at = rd + rdlen;
    if (cls != 1) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (rec.type == kTypeA && rdlen == 4) {
      inet_ntop(AF_INET, msg.data() + rd, buf, sizeof buf);
      rec.data = buf;
    } else if (rec.type == kTypeAAAA && rdlen == 16) {
      inet_ntop(AF_INET6, msg.data() + rd, buf, sizeof buf);
      rec.data = buf;
    } else if (rec.type == kTypeCNAME) {
      size_t after = 0;
      // The target may point back to earlier names, but its in-place part must end within the
      // record's data.
      if (!r.name(rd, rec.data, after) || after > rd + rdlen) return std::nullopt;
    } else {
      continue;
    }
    recs.push_back(std::move(rec));
  }
  bool wantsAddr = out.qtype == kTypeA || out.qtype == kTypeAAAA;
  std::string cur = out.qname;
  for (int hop = 0; hop <= kMaxChain; ++hop) {
    for (const auto& rec : recs) {
      if (wantsAddr && rec.type == out.qtype && rec.owner == cur &&
          std::find(out.addrs.begin(), out.addrs.end(), rec.data) == out.addrs.end()) {
        out.addrs.push_back(rec.data);
      }
    }
    if (!out.addrs.empty()) break;
    auto cn = std::find_if(recs.begin(), recs.end(), [&](const Record& x) { return x.type == kTypeCNAME && x.owner == cur; });
    if (cn == recs.end()) break;
    cur = cn->data;
  }
  return out;
}

}  // namespace veltrane::platform::net::dns
