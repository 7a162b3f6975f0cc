#include "core/dns/dns.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "core/base/json.h"
#include "core/dns/dns_testutil.h"
#include "tests/support/testutil.h"

namespace sumbra::dns {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Labels(std::initializer_list<std::string> labels) {
  Bytes out;
  for (const auto& l : labels) {
    out.push_back(uint8_t(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0);
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Name kInstance = Name::FromLabels({"Salon d'Élodie", "_googlecast", "_tcp", "local"});

// A browse's answer: PTR in the answers, SRV, TXT, A and AAAA as additional
// records, with a goodbye, a record of another kind and the cache-flush bit.
Message Answer() {
  Message m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  m.answers = {
      {"_googlecast._tcp.local", kTypePTR, kClassIN, false, 120, PTR{kInstance}},
  };
  m.authority = {
      {kInstance, kTypeSRV, kClassIN, false, 120, SRV{0, 0, 8009, "Chromecast-1a2b.local"}},
  };
  m.additional = {
      {kInstance, kTypeTXT, kClassIN, true, 4500,
       TXT{{"id=1a2b3c", "fn=Salon d'Élodie", "md=Chromecast", "rs="}}},
      {"Chromecast-1a2b.local", kTypeA, kClassIN, true, 120, A{{192, 168, 1, 40}}},
      {"Chromecast-1a2b.local", kTypeAAAA, kClassIN, true, 0,
       AAAA{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40}}},
      {kInstance, 0xFF00, kClassIN, true, 120, Raw{{0xde, 0xad, 0xbe, 0xef}}},
  };
  return m;
}

TEST(DnsTest, WriteName) {
  struct Case {
    Name name;
    Bytes want;
  } cases[] = {
      {"sumbra-0123ab.local", Labels({"sumbra-0123ab", "local"})},
      {"_sumbra._tcp.local.", Labels({"_sumbra", "_tcp", "local"})},
      {Name::FromLabels({"My.Server", "_sumbra", "_tcp", "local"}),
       Labels({"My.Server", "_sumbra", "_tcp", "local"})},
      {std::string(70, 'x') + ".local", Labels({std::string(63, 'x'), "local"})},
      {"a..b", Labels({"a", "b"})},  // an empty label cannot be written
      {"", Bytes{0}},
  };
  for (const auto& c : cases) {
    Bytes got;
    AppendName(got, c.name);
    EXPECT_EQ(got, c.want) << c.name.Text();
  }
}

TEST(DnsTest, TxtDataInKeyOrder) {
  auto strings = KeyValueStrings(
      {{"version", "1.0"}, {"id", "0123abcdef456789"}, {"name", "My.Server"}, {"setup", "1"}});
  Bytes got = TxtData(strings);
  std::string want;
  for (std::string s : {"id=0123abcdef456789", "name=My.Server", "setup=1", "version=1.0"}) {
    want += char(s.size()) + s;
  }
  EXPECT_EQ(std::string(got.begin(), got.end()), want);
  EXPECT_EQ(TxtData({}), Bytes{0});
  std::vector<std::string> long_value = KeyValueStrings({{"k", std::string(300, 'v')}});
  Bytes cut = TxtData(long_value);
  ASSERT_EQ(cut.size(), 256u);
  EXPECT_EQ(cut[0], 255);
}

TEST(DnsTest, ReadName) {
  // Header, then "_sumbra._tcp.local" at 12, then "My.Server" + pointer to 12.
  Bytes p(12, 0);
  Bytes base = Labels({"_sumbra", "_tcp", "local"});
  p.insert(p.end(), base.begin(), base.end());
  size_t second = p.size();
  p.push_back(9);
  for (char ch : std::string("My.Server")) p.push_back(uint8_t(ch));
  p.push_back(0xC0);
  p.push_back(12);
  p.push_back(0xAA);  // what follows the name

  size_t next = 0;
  auto n = ReadName(p, 12, &next);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Text(), "_sumbra._tcp.local");
  EXPECT_EQ(next, second);
  n = ReadName(p, second, &next);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Text(), "My.Server._sumbra._tcp.local");
  EXPECT_EQ(*n, Name::FromLabels({"My.Server", "_sumbra", "_tcp", "local"}));
  EXPECT_EQ(next, p.size() - 1);  // after the first pointer

  struct Bad {
    const char* what;
    Bytes packet;
  } bad[] = {
      {"pointer to itself", {0xC0, 0x00}},
      {"two pointers in a loop", {0xC0, 0x02, 0xC0, 0x00}},
      {"label past the end", {5, 'a', 'b'}},
      {"pointer cut in half", {1, 'a', 0xC0}},
      {"no end", {1, 'a'}},
      {"pointer past the end", {0xC0, 0x40}},
      {"66 labels",
       [] {
         Bytes b;
         for (int i = 0; i < 66; i++) b.insert(b.end(), {1, 'x'});
         b.push_back(0);
         return b;
       }()},
  };
  for (const auto& c : bad) {
    auto r = ReadName(c.packet, 0, &next);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Text(), "message mDNS tronqué") << c.what;
  }
  // 64 labels and the end fit the bound; lengths above 63 up to 191 are lengths.
  Bytes ok;
  for (int i = 0; i < 63; i++) ok.insert(ok.end(), {1, 'x'});
  ok.push_back(100);
  ok.insert(ok.end(), 100, 'y');
  ok.push_back(0);
  EXPECT_TRUE(ReadName(ok, 0, &next));
}

TEST(DnsTest, WriteQuery) {
  // What a browser sends: no id, no flags, one question.
  Bytes want = Cat({{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},
                    Labels({"_googlecast", "_tcp", "local"}),
                    {0x00, 0x0C, 0x00, 0x01}});
  EXPECT_EQ(WriteQuery("_googlecast._tcp.local", kTypePTR), want);
  EXPECT_EQ(want.size(), 40u);

  Bytes unicast = WriteQuery("_googlecast._tcp.local.", kTypePTR, true);
  ASSERT_EQ(unicast.size(), want.size());
  EXPECT_EQ(unicast[unicast.size() - 2], 0x80);
  auto m = ReadMessage(unicast);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_FALSE(ReadHeader(unicast)->IsResponse());
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(m->questions[0], (Question{"_googlecast._tcp.local", kTypePTR, kClassIN, true}));
}

// Written, then read back by this reader and by dnspython.
TEST(DnsTest, RoundTrip) {
  Message answer = Answer();
  Message query;
  query.id = 0x4242;
  query.questions = {{"_googlecast._tcp.local", kTypePTR, kClassIN, true},
                     {kInstance, kTypeANY, kClassIN, false}};
  Message empty_txt;
  empty_txt.answers = {{"x.local", kTypeTXT, kClassIN, false, 1, TXT{}}};
  Message read_empty_txt = empty_txt;  // the one empty string standing for none
  std::get<TXT>(read_empty_txt.answers[0].data).strings = {""};

  struct Case {
    const char* what;
    Message m;
    Compression compression;
    Message want;
  } cases[] = {
      {"answer", answer, Compression::kNone, answer},
      {"answer, names compressed", answer, Compression::kNames, answer},
      {"query", query, Compression::kNames, query},
      {"empty TXT", empty_txt, Compression::kNone, read_empty_txt},
  };
  std::vector<Bytes> written;
  for (const auto& c : cases) {
    auto bytes = WriteMessage(c.m, c.compression);
    ASSERT_TRUE(bytes) << c.what;
    auto back = ReadMessage(*bytes);
    ASSERT_TRUE(back) << c.what << ": " << back.error().Text();
    EXPECT_EQ(*back, c.want) << c.what;
    written.push_back(*bytes);
  }
  // Every ending written before is pointed to: each label is written once.
  EXPECT_LT(written[1].size() + 100, written[0].size());
  auto count = [](const Bytes& b, std::string_view s) {
    std::string_view all(reinterpret_cast<const char*>(b.data()), b.size());
    size_t n = 0;
    for (size_t at = all.find(s); at != all.npos; at = all.find(s, at + 1)) n++;
    return n;
  };
  for (std::string_view label : {"\x0f"
                                 "Chromecast-1a2b",
                                 "\x05local", "\x0b_googlecast"}) {
    EXPECT_EQ(count(written[1], label), 1u) << label;
  }
  EXPECT_EQ(count(written[0], "\x0b_googlecast"), 5u);

  if (!dnstest::HaveDnspython()) GTEST_SKIP() << "needs Debian's python3-dnspython";
  auto dumps = dnstest::DumpDNSAll({written[0], written[1], written[2]});
  ASSERT_TRUE(dumps[1].is_object());
  EXPECT_EQ(dumps[0], dumps[1]);  // compression changes nothing of what is read
  Json want = Json::parse(R"({
    "id": 0, "flags": 33792, "question": [],
    "answer": [["_googlecast._tcp.local.", 12, 1, 120,
                "Salon\\032d'\\195\\137lodie._googlecast._tcp.local."]],
    "authority": [["Salon\\032d'\\195\\137lodie._googlecast._tcp.local.", 33, 1, 120,
                   "0 0 8009 Chromecast-1a2b.local."]],
    "additional": [
      ["Salon\\032d'\\195\\137lodie._googlecast._tcp.local.", 16, 32769, 4500,
       "\"id=1a2b3c\" \"fn=Salon d'\\195\\137lodie\" \"md=Chromecast\" \"rs=\""],
      ["Chromecast-1a2b.local.", 1, 32769, 120, "192.168.1.40"],
      ["Chromecast-1a2b.local.", 28, 32769, 0, "fe80::40"],
      ["Salon\\032d'\\195\\137lodie._googlecast._tcp.local.", 65280, 32769, 120,
       "\\# 4 deadbeef"]]})");
  EXPECT_EQ(dumps[1], want) << dumps[1].dump();
  ASSERT_TRUE(dumps[2].is_object());
  EXPECT_EQ(dumps[2]["question"], Json::parse(R"([["_googlecast._tcp.local.", 12, 32769],
                            ["Salon\\032d'\\195\\137lodie._googlecast._tcp.local.", 255, 1]])"));
}

// Answers written by dnspython, which compresses every name it can; the same
// answer with a pointer loop in its PTR target gives nothing.
TEST(DnsTest, ReadAnswerOfAnotherWriter) {
  std::string dir = testutil::SourceDir() + "/core/dns/testdata/";
  auto m = ReadMessage(testutil::ReadBytes(dir + "answer-compressed.bin"));
  ASSERT_TRUE(m) << m.error().Text();
  Name instance = "Chromecast-1a2b._googlecast._tcp.local";
  Message want;
  want.flags = kFlagResponse | kFlagAuthoritative;
  want.answers = {{"_googlecast._tcp.local", kTypePTR, kClassIN, false, 120, PTR{instance}}};
  want.additional = {
      {instance, kTypeSRV, kClassIN, false, 120, SRV{0, 0, 8009, "1a2b.local"}},
      {instance, kTypeTXT, kClassIN, false, 4500, TXT{{"id=1a2b", "fn=Salon", "md=Chromecast"}}},
      {"1a2b.local", kTypeA, kClassIN, false, 120, A{{192, 168, 1, 40}}},
      {"1a2b.local", kTypeAAAA, kClassIN, false, 120,
       AAAA{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40}}},
  };
  EXPECT_EQ(*m, want);

  auto loop = ReadMessage(testutil::ReadBytes(dir + "answer-loop.bin"));
  ASSERT_FALSE(loop);
  EXPECT_TRUE(Is(loop.error(), ErrTruncated())) << loop.error().Text();
}

// Every prefix of a valid answer fails as truncated; read record by record,
// it gives the records that fit whole, never reading past its end (the
// sanitizer build checks that).
TEST(DnsTest, TruncatedPrefixes) {
  Message answer = Answer();
  auto full = WriteMessage(answer, Compression::kNames);
  ASSERT_TRUE(full);
  std::vector<Record> records = answer.answers;
  records.insert(records.end(), answer.authority.begin(), answer.authority.end());
  records.insert(records.end(), answer.additional.begin(), answer.additional.end());
  size_t last = 0;
  for (size_t n = 0; n < full->size(); n++) {
    Bytes prefix(full->begin(), full->begin() + n);
    auto m = ReadMessage(prefix);
    ASSERT_FALSE(m) << n;
    EXPECT_TRUE(Is(m.error(), ErrTruncated())) << n << ": " << m.error().Text();

    size_t got = 0;
    if (n >= kHeaderSize) {
      for (size_t off = kHeaderSize; got < records.size(); got++) {
        auto r = ReadRecord(prefix, off, &off);
        if (!r) break;
        EXPECT_EQ(*r, records[got]) << n;
      }
    }
    EXPECT_LT(got, records.size()) << n;
    EXPECT_GE(got, last) << n;
    last = got;
  }
  EXPECT_EQ(last, records.size() - 1);
}

// Hostile and odd messages: loops, counts beyond the message, data that does
// not fit its kind.
TEST(DnsTest, ReadOddRecords) {
  Bytes header_one_answer = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  auto record = [](Bytes owner, uint16_t type, uint16_t klass, Bytes data) {
    return Cat({owner,
                {uint8_t(type >> 8), uint8_t(type), uint8_t(klass >> 8), uint8_t(klass), 0, 0, 0,
                 120, uint8_t(data.size() >> 8), uint8_t(data.size())},
                data});
  };
  Bytes owner = Labels({"h", "local"});
  struct Case {
    const char* what;
    Bytes packet;
    std::optional<RData> want;  // nothing: truncated
  } cases[] = {
      {"short header", Bytes(11, 0), {}},
      {"owner pointing to itself", Cat({header_one_answer, {0xC0, 12}}), {}},
      {"PTR target in a loop",
       Cat({header_one_answer, record(owner, kTypePTR, 1, {0xC0, 31})}),
       {}},
      {"PTR target pointing back", Cat({header_one_answer, record(owner, kTypePTR, 1, {0xC0, 12})}),
       PTR{"h.local"}},
      {"data past the end",
       [&] {
         Bytes b = Cat({header_one_answer, record(owner, kTypeA, 1, {10, 0, 0, 1})});
         b.pop_back();
         return b;
       }(),
       {}},
      {"A of five bytes", Cat({header_one_answer, record(owner, kTypeA, 1, {10, 0, 0, 1, 9})}),
       Raw{{10, 0, 0, 1, 9}}},
      {"AAAA of four bytes", Cat({header_one_answer, record(owner, kTypeAAAA, 1, {10, 0, 0, 1})}),
       Raw{{10, 0, 0, 1}}},
      {"SRV without a target",
       Cat({header_one_answer, record(owner, kTypeSRV, 1, {0, 0, 0, 0, 0x1F, 0x49}), {0}}),
       {}},
      {"SRV target by pointer",
       Cat({header_one_answer, record(owner, kTypeSRV, 1, {0, 1, 0, 2, 0x1F, 0x49, 0xC0, 12})}),
       SRV{1, 2, 8009, "h.local"}},
      {"TXT string past its data",
       Cat({header_one_answer, record(owner, kTypeTXT, 1, {3, 'a', '=', 'b', 9, 'c'})}),
       TXT{{"a=b"}}},
      {"answer count beyond the message",
       [&] {
         Bytes b = Cat({header_one_answer, record(owner, kTypeA, 1, {10, 0, 0, 1})});
         b[6] = b[7] = 0xFF;
         return b;
       }(),
       {}},
      {"question count beyond the message",
       Cat({{0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}, owner, {0, 1, 0, 1}}),
       {}},
  };
  for (const auto& c : cases) {
    auto m = ReadMessage(c.packet);
    if (!c.want) {
      ASSERT_FALSE(m) << c.what;
      EXPECT_TRUE(Is(m.error(), ErrTruncated())) << c.what << ": " << m.error().Text();
      continue;
    }
    ASSERT_TRUE(m) << c.what << ": " << m.error().Text();
    ASSERT_EQ(m->answers.size(), 1u) << c.what;
    EXPECT_EQ(m->answers[0].name, Name("h.local")) << c.what;
    EXPECT_EQ(m->answers[0].data, *c.want) << c.what;
  }
}

TEST(DnsTest, ClassTopBit) {
  Message m;
  m.questions = {{"a.local", kTypeA, kClassIN, true}, {"b.local", kTypeA, 3, false}};
  m.answers = {{"a.local", kTypeA, kClassIN, true, 1, A{{1, 2, 3, 4}}},
               {"b.local", kTypeA, 3, false, 1, A{{1, 2, 3, 4}}}};
  auto bytes = WriteMessage(m);
  ASSERT_TRUE(bytes);
  size_t off = kHeaderSize;
  std::vector<uint16_t> classes;
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(ReadQuestion(*bytes, off, &off));
    classes.push_back(uint16_t((*bytes)[off - 2] << 8 | (*bytes)[off - 1]));
  }
  EXPECT_EQ(classes, (std::vector<uint16_t>{0x8001, 3}));
  auto back = ReadMessage(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

}  // namespace
}  // namespace sumbra::dns
