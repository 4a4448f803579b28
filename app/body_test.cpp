// The one body decoder: what each refusal writes, and how the lenient forms treat a body that only
// partly decodes (a mistyped field still lets the others fill, a syntax error fills nothing).
#include "app/body.h"

#include <gtest/gtest.h>

#include "base/json_record.h"

namespace veltrane::app {
namespace {

struct sample {
  std::string name;
  int64_t n = 0;
};
VELTRANE_JSON_DECLARE(sample);
VELTRANE_JSON(sample, name, n)

Request post(std::string body) {
  Request r;
  r.method = "POST";
  r.body = std::move(body);
  return r;
}

TEST(DecodeBody, RefusalsAndWhatPasses) {
  const auto named = [](const sample& p) { return !p.name.empty(); };
  struct Case {
    const char* body;
    BodyRefusal no;
    bool check;
    const char* invalid;
    int status;         // 0: decoded, nothing written
    const char* reply;  // prefix of the body written
  } cases[] = {
      {R"({"name":"a","n":2})", kBadJSON, false, "", 0, ""},
      {"", kBadJSON, false, "", 400, "{\"error\":\"bad json\"}\n"},
      {"{", kNotJSON, false, "", 400, "{\"error\":\"请求体不是合法 JSON\"}\n"},
      {"[]", kBadJSONCause, false, "", 400, "{\"error\":\"bad json: "},
      {R"({"n":"x"})", kBadArgs, false, "", 400, "{\"error\":\"参数不对\"}\n"},
      {R"({"n":1})", kBadJSON, true, "", 400, "{\"error\":\"bad json\"}\n"},  // decodes, fails the check
      {R"({"n":1})", kBadJSONCause, true, "", 400, "{\"error\":\"bad json\"}\n"},  // no decoder message to add
      {R"({"n":1})", kBadJSON, true, "缺少 name", 400, "{\"error\":\"缺少 name\"}\n"},
      {"{", kBadJSON, true, "缺少 name", 400, "{\"error\":\"bad json\"}\n"},
      {R"({"name":"a"})", kBadJSON, true, "缺少 name", 0, ""},
  };
  for (const Case& c : cases) {
    Reply w;
    Request r = post(c.body);
    auto got = c.check ? DecodeBody<sample>(r, w, c.no, named, c.invalid) : DecodeBody<sample>(r, w, c.no);
    EXPECT_EQ(got.has_value(), c.status == 0) << c.body;
    EXPECT_EQ(w.status, c.status == 0 ? 200 : c.status) << c.body;
    EXPECT_TRUE(w.body.starts_with(c.reply)) << c.body << " → " << w.body;
    if (c.status == 0) {
      EXPECT_TRUE(w.body.empty()) << c.body;
    }
  }
}

TEST(DecodeBody, IntoKeepsWhatTheBodyDoesNotName) {
  sample p{"kept", 7};
  Reply w;
  ASSERT_TRUE(DecodeInto(post(R"({"n":1})"), w, p));
  EXPECT_EQ(p.name, "kept");
  EXPECT_EQ(p.n, 1);
}

TEST(DecodeBody, LenientFormsOnAPartlyGoodBody) {
  const std::string mistyped = R"({"name":"a","n":"x"})";
  EXPECT_EQ(DecodeLenient<sample>(post(mistyped)).name, "a");
  EXPECT_EQ(DecodeOrEmpty<sample>(post(mistyped)).name, "");
  EXPECT_EQ(DecodeLenient<sample>(post("{")).name, "");
  EXPECT_EQ(DecodeOrEmpty<sample>(post(R"({"name":"b"})")).name, "b");
}

}  // namespace
}  // namespace veltrane::app
