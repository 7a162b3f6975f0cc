/*
 * Feeds written as strings go through parseFeed, and the information, episodes or error that come
 * back are compared with exact values. RSS supplies the root and its namespaces, and Parse runs
 * the overload that keeps the episodes, turning a refusal into a test failure. The first tests fix
 * which element wins for a field and how its value is cleaned; later ones feed in broken, cut,
 * oversized and cancelled reads. Two others hold paired paths together: the streamed JSON against
 * the tree, and the sink against the kept list. The tests share no mutable state, so their order
 * does not matter.
 */
#include "core/feeds/feeds.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/msg/error.h"

namespace sumbra::feeds {
namespace {

constexpr const char* kBase = "http://h.test/dir/feed.xml";

// The prefixes must map to the exact namespace strings in feeds.cc, since Enter compares
// namespaces and not prefixes. The channel text goes in untouched, so a test can pass malformed
// markup.
std::string RSS(const std::string& channel) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<rss version=\"2.0\" xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\" "
         "xmlns:media=\"http://search.yahoo.com/mrss/\" "
         "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\" "
         "xmlns:podcast=\"https://podcastindex.org/namespace/1.0\">\n<channel>\n" +
         channel + "\n</channel></rss>\n";
}

// A failed read is reported but does not stop the caller, which gets an empty ParsedFeed. Callers
// therefore assert the number of episodes before they index the list.
ParsedFeed Parse(const std::string& body, std::string_view base = kBase) {
  auto f = parseFeed(body, base);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().Text());
  return f ? *f : ParsedFeed{};
}

TEST(FeedTest, RSSChannelAndItems) {
  // Longer than the 4000 bytes a description may keep, so that the cut is exercised.
  std::string letters(5000, 'x');
  auto f = Parse(RSS(
      "<itunes:title>iTunes title</itunes:title><title>  </title><title>Plain &eacute; "
      "&foo;</title>"
      "<link>/home</link><description>Plain description</description>"
      "<itunes:author>An author</itunes:author><language> fr-FR </language>"
      "<image><url>logo.png</url></image><itunes:new-feed-url>../new.xml</itunes:new-feed-url>"
      "<item><title>Octet</title><guid> g1 </guid>"
      "<enclosure url=\"a.MP3?x=1\" type=\"application/octet-stream\" length=5/>"
      "<pubDate>Tue, 5 Mar 2024 14:00:00 EST</pubDate><itunes:duration>1:02:03</itunes:duration>"
      "<description>" +
      letters +
      "</description><itunes:image href=\"ep.jpg\"/><link>ep.html</link>"
      "<podcast:chapters url=\"ch.json\" type=\"application/json+chapters\"/></item>"
      "<item><title>PDF</title><enclosure url=\"b.pdf\" type=\"application/octet-stream\"/></item>"
      "<item><title>Media<b>bold</b></b></title><media:content url=\"i.jpg\" type=\"image/jpeg\"/>"
      "<media:content url=\"m.aac\" type=\"audio/aac\" fileSize=\"77\" duration=\"12.5\"/></item>"
      "<item><enclosure url=\"ep1.mp3\"/></item>"
      "<item><title>Film</title><enclosure url=\"https://cdn.test/f.mp4\" "
      "type=\"video/mp4\"/></item>"
      "<item><title>Mail</title><enclosure url=\"mailto:a@b\" type=\"audio/mpeg\"/></item>"));
  // The iTunes title comes first but has a namespace, and the next title is blank, so Plain picks
  // the third. The unknown entity &foo; stays as written.
  EXPECT_EQ(f.info.title, "Plain \xC3\xA9 &foo;");
  EXPECT_EQ(f.info.author, "An author");
  EXPECT_EQ(f.info.description, "Plain description");
  EXPECT_EQ(f.info.image, "http://h.test/dir/logo.png");
  EXPECT_EQ(f.info.link, "http://h.test/home");
  EXPECT_EQ(f.info.language, "fr-FR");
  EXPECT_EQ(f.info.newFeedUrl, "http://h.test/new.xml");
  // Six items give four episodes: the PDF is not audio or video, and the mailto address is not
  // http or https.
  ASSERT_EQ(f.episodes.size(), 4u);
  const Episode& a = f.episodes[0];
  EXPECT_EQ(a.guid, "g1");
  EXPECT_EQ(a.audioUrl, "http://h.test/dir/a.MP3?x=1");
  // The declared type, application/octet-stream, says nothing of audio; the type comes from the
  // address, despite the upper case extension and the query.
  EXPECT_EQ(a.mime, "audio/mpeg");
  EXPECT_EQ(a.size, 5);
  // EST is five hours behind UTC, so 14:00 becomes 19:00.
  EXPECT_EQ(a.published, "2024-03-05T19:00:00Z");
  // 1:02:03 is 3600 + 120 + 3 = 3723 seconds. parseDuration counts in nanoseconds, which
  // ItemEpisode divides by 1000000.
  EXPECT_EQ(a.durationMs, 3723000);
  // The three bytes are the ellipsis, added beyond the limit and not counted in it.
  EXPECT_EQ(a.description, std::string(4000, 'x') + "\xE2\x80\xA6");
  EXPECT_EQ(a.image, "http://h.test/dir/ep.jpg");
  EXPECT_EQ(a.link, "http://h.test/dir/ep.html");
  EXPECT_EQ(a.chaptersUrl, "http://h.test/dir/ch.json");
  const Episode& m = f.episodes[1];
  // The nested element gets a kSkip frame, so its text is not added to the title, and the stray
  // end tag after it must not close the item.
  EXPECT_EQ(m.title, "Media");
  // The item has no enclosure. The JPEG fails isMediaType and leaves hasMedia false, so the second
  // content can still be taken.
  EXPECT_EQ(m.audioUrl, "http://h.test/dir/m.aac");
  EXPECT_EQ(m.mime, "audio/aac");
  EXPECT_EQ(m.size, 77);
  // Without an iTunes duration, the 12.5 seconds of the chosen media content are used.
  EXPECT_EQ(m.durationMs, 12500);
  const Episode& r = f.episodes[2];
  // With no guid, Finish takes the resolved audio address as the identity.
  EXPECT_EQ(r.guid, "http://h.test/dir/ep1.mp3");
  EXPECT_EQ(r.title, "\xC3\x89pisode sans titre");
  EXPECT_FALSE(r.video);
  EXPECT_TRUE(f.episodes[3].video);
  nlohmann::ordered_json j = f.episodes[2];
  // Fixes the order of the members and which may be absent: empty texts, a zero size and a false
  // video are left out, while zero durationMs and positionMs and a false played are written.
  EXPECT_EQ(j.dump(),
            "{\"id\":0,\"podcastId\":0,\"guid\":\"http://h.test/dir/ep1.mp3\",\"title\":"
            "\"\xC3\x89pisode sans titre\",\"durationMs\":0,\"audioUrl\":\"http://h.test/dir/"
            "ep1.mp3\",\"mime\":\"audio/mpeg\",\"positionMs\":0,\"played\":false}");
}

TEST(FeedTest, FieldRules) {
  // Only an iTunes title: it is used. A blank iTunes summary hides the
  // description. The iTunes image wins over the plain one.
  auto f =
      Parse(RSS("<itunes:title>Only iTunes</itunes:title><itunes:summary> </itunes:summary>"
                "<description>hidden</description><image><url>plain.png</url></image>"
                "<itunes:image href=\"it.png\"/>"));
  EXPECT_EQ(f.info.title, "Only iTunes");
  // A single space is not an empty string, so FirstNonEmpty keeps the summary, and cleaning then
  // reduces it to nothing.
  EXPECT_EQ(f.info.description, "");
  EXPECT_EQ(f.info.image, "http://h.test/dir/it.png");
  // A namespaced image is never the plain one; no title gives the default.
  f = Parse(RSS("<media:image><url>m.png</url></media:image>"));
  // The image does open a kImage frame, but with noNamespace false, so its url is dropped when it
  // ends.
  EXPECT_EQ(f.info.image, "");
  EXPECT_EQ(f.info.title, "Podcast sans titre");
  // A later enclosure overwrites attribute by attribute; the content module
  // wins over description and summary; the last guid wins.
  f =
      Parse(RSS("<item><enclosure url=\"a.mp3\" length=\"10\"/><enclosure url=\"b.mp3\"/>"
                "<guid>1</guid><guid>2</guid><itunes:summary>s</itunes:summary>"
                "<description>d</description><content:encoded><![CDATA[<p>c</p>]]>"
                "</content:encoded></item>"
                "<item><enclosure url=\"c.mp3\"/><itunes:summary>only summary</itunes:summary>"
                "<media:content url=\"x.mp3\" duration=\"5\"/></item>"));
  ASSERT_EQ(f.episodes.size(), 2u);
  EXPECT_EQ(f.episodes[0].audioUrl, "http://h.test/dir/b.mp3");
  EXPECT_EQ(f.episodes[0].size, 10);
  EXPECT_EQ(f.episodes[0].guid, "2");
  EXPECT_EQ(f.episodes[0].description, "c");
  // The Media RSS content is tried only when the enclosure has no address.
  EXPECT_EQ(f.episodes[1].audioUrl, "http://h.test/dir/c.mp3");
  // The media content's 5 seconds are ignored too, because its duration is read only in the branch
  // that takes its address.
  EXPECT_EQ(f.episodes[1].durationMs, 0);
  EXPECT_EQ(f.episodes[1].description, "only summary");
  // An escaped description is decoded by the reader, then cleaned.
  f =
      Parse(RSS("<description>&lt;p&gt;One &amp;amp; two&lt;/p&gt;&lt;p&gt;Three&lt;/p&gt;"
                "</description>"));
  // Two decodings are at work: the reader turns &amp;amp; into &amp;, and cleanText turns that
  // into a plain ampersand.
  EXPECT_EQ(f.info.description, "One & two\nThree");
  // Addresses: http and https only; white space trimmed.
  f =
      Parse(RSS("<link> javascript:alert(1) </link><itunes:new-feed-url> https://x.test/f "
                "</itunes:new-feed-url>"));
  EXPECT_EQ(f.info.link, "");
  EXPECT_EQ(f.info.newFeedUrl, "https://x.test/f");
}

TEST(FeedTest, RDFAndAtom) {
  auto f = Parse(
      "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
      "xmlns=\"http://purl.org/rss/1.0/\"><channel><title>RDF title</title></channel>"
      "<item><title>i</title><link>http://h.test/a.mp3</link></item></rdf:RDF>");
  // The default namespace applies to this title, so Plain has nothing under inNoNamespace and
  // falls back to the first non-blank text. The root matches because its name is lowered to "rdf".
  EXPECT_EQ(f.info.title, "RDF title");
  // The item stands beside the channel, where Enter gives it a kSkip frame, and it has a link but
  // no enclosure.
  EXPECT_TRUE(f.episodes.empty());

  f = Parse(
      "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Atom &amp; co</title>"
      "<author><name>Me</name></author><icon>i.png</icon>"
      "<link href=\"first.html\"/><link rel=\"self\" href=\"self.xml\"/><link "
      "href=\"second.html\"/>"
      "<entry><id> e1 </id><title>One</title><updated>2024-03-05T14:00:00Z</updated>"
      "<content type=\"html\">&lt;p&gt;body&lt;/p&gt;</content>"
      "<link rel=\"enclosure\" type=\"audio/mpeg\" href=\"one.mp3\" length=\"42\"/>"
      "<link href=\"one.html\"/></entry>"
      "<entry><id>e2</id><link rel=\"alternate\" href=\"two.html\"/></entry>"
      "<entry><published>2024-01-01T00:00:00Z</published><updated>2024-03-05T14:00:00Z</updated>"
      "<link rel=\"enclosure\" type=\"\" href=\"v.m4v\"/></entry></feed>",
      "https://a.test/feeds/atom");
  EXPECT_EQ(f.info.title, "Atom & co");
  EXPECT_EQ(f.info.author, "Me");
  EXPECT_EQ(f.info.image, "https://a.test/feeds/i.png");
  // The last page link wins. The one with rel "self" is no page link and changes nothing.
  EXPECT_EQ(f.info.link, "https://a.test/feeds/second.html");
  // The second entry has only a page link, so EntryEpisode refuses it.
  ASSERT_EQ(f.episodes.size(), 2u);
  EXPECT_EQ(f.episodes[0].guid, "e1");
  // The entry has no published date, so updated stands in; the third entry has both, and published
  // wins there.
  EXPECT_EQ(f.episodes[0].published, "2024-03-05T14:00:00Z");
  EXPECT_EQ(f.episodes[0].description, "body");
  EXPECT_EQ(f.episodes[0].audioUrl, "https://a.test/feeds/one.mp3");
  EXPECT_EQ(f.episodes[0].size, 42);
  EXPECT_EQ(f.episodes[0].link, "https://a.test/feeds/one.html");
  EXPECT_EQ(f.episodes[1].published, "2024-01-01T00:00:00Z");
  // The type attribute is empty, so the type comes from the .m4v extension.
  EXPECT_EQ(f.episodes[1].mime, "video/mp4");
  EXPECT_TRUE(f.episodes[1].video);
  EXPECT_EQ(f.episodes[1].guid, "https://a.test/feeds/v.m4v");
}

TEST(FeedTest, Encodings) {
  auto f = Parse(
      "<?xml version=\"1.0\" encoding=\"windows-1252\"?><rss><channel><title>Caf\xE9 \x80</title>"
      "</channel></rss>");
  // In windows-1252 the byte 0x80 is the euro sign, which takes three bytes in UTF-8.
  EXPECT_EQ(f.info.title, "Caf\xC3\xA9 \xE2\x82\xAC");
  f = Parse("\xEF\xBB\xBF<rss><channel><title>\xC3\xA9t\xC3\xA9</title></channel></rss>");
  EXPECT_EQ(f.info.title, "\xC3\xA9t\xC3\xA9");
  // The byte order mark of little-endian UTF-16. Each ASCII character then becomes its own byte
  // followed by a zero, and no declaration names the encoding.
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string("<rss><channel><title>x</title></channel></rss>")) {
    utf16 += c;
    utf16 += '\0';
  }
  EXPECT_EQ(Parse(utf16).info.title, "x");
}

TEST(FeedTest, Failures) {
  struct Case {
    std::string body;
    const char* code;
    // Null where the wording comes from below parseFeed; only the code is checked then.
    const char* text;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"bogus\"?><rss/>", "podcast.unreadable",
       "flux illisible : encodage inconnu : bogus"},
      {"<html><body>x</body></html>", "podcast.notFeed",
       "ce n'est pas un flux de podcast (RSS ou Atom)"},
      {"<rss><channel><title>x</title>", "podcast.unreadable", nullptr},
      {"", "podcast.unreadable", nullptr},
      {"not xml at all", "podcast.unreadable", nullptr},
  };
  for (const Case& c : cases) {
    auto f = parseFeed(c.body, kBase);
    ASSERT_FALSE(f.has_value()) << c.body;
    EXPECT_TRUE(msg::Is(f.error(), c.code)) << c.body << ": " << f.error().Text();
    if (c.text != nullptr) {
      EXPECT_EQ(f.error().Text(), c.text);
    }
  }
  auto f = parseFeed("<?xml version=\"1.0\" encoding=\"bogus\"?><rss/>", kBase);
  // The same error answers to both codes: unknownEncoding is the cause held inside
  // podcast.unreadable.
  EXPECT_TRUE(msg::Is(f.error(), "podcast.unknownEncoding"));
}

// A feed cut anywhere is read or refused, never more.
TEST(FeedTest, Truncation) {
  std::string doc =
      RSS("<title>T</title><item><title>&eacute;</title><enclosure url=a.mp3 length=5/>"
          "<description><![CDATA[<p>x</p>]]></description><pubDate>Tue, 5 Mar 2024 14:00:00 "
          "EST</pubDate></item>");
  // Runs from the empty string to the whole document, both included. A cut that loses just the
  // final newline still reads, since Decode returns when the root ends.
  for (size_t n = 0; n <= doc.size(); n++) {
    auto f = parseFeed(doc.substr(0, n), kBase);
    if (f) {
      EXPECT_LE(f->episodes.size(), 1u);
    }
  }
  EXPECT_EQ(Parse(doc).episodes.size(), 1u);
}

// The streamed text and the tree of the same episode agree byte for byte,
// every optional member present and absent.
TEST(FeedTest, EpisodeTextIsItsJSON) {
  // The texts hold what a JSON writer must escape or replace: a quote, a backslash, a newline, a
  // control character and a byte that is not UTF-8.
  Episode full{.id = 7,
               .podcastId = -3,
               .guid = "g\"1\\",
               .title = "T\xC3\xA9\n\x01",
               .description = "d\xFF cut",  // not UTF-8: the library's replacement
               .published = "2024-03-05T19:00:00Z",
               .durationMs = 3723000,
               .audioUrl = "http://h.test/a.mp3",
               .mime = "video/mp4",
               .size = 5,
               .image = "i",
               .link = "l",
               .chaptersUrl = "c",
               .positionMs = 9,
               .played = true,
               .playedAt = "p",
               .podcast = "P",
               .podcastImage = "PI",
               .video = true};
  for (const Episode& e : {full, Episode{}}) {
    nlohmann::ordered_json j = e;
    std::string out;
    AppendEpisodeJSON(out, e);
    // Compared with DumpJSON and not with dump(), which by default throws on the invalid byte in
    // the description.
    EXPECT_EQ(out, DumpJSON(j));
  }
}

// Each episode reaches the sink as its item ends, the same as those kept.
TEST(FeedTest, EpisodesStreamInFeedOrder) {
  std::string doc =
      RSS("<item><title>1</title><enclosure url=\"1.mp3\"/></item><item><title>none</title></item>"
          "<item><enclosure url=\"3.mp4\" type=\"video/mp4\"/></item><title>After</title>");
  std::vector<std::string> seen;
  // The text is made during the call because the episode is valid no longer: Decode reuses one
  // Episode for the next item.
  auto info = parseFeed(doc, kBase, [&](const Episode& e) {
    std::string text;
    AppendEpisodeJSON(text, e);
    seen.push_back(text);
  });
  ASSERT_TRUE(info);
  // The title follows the items and is still found, as the information is put together only after
  // the root has ended.
  EXPECT_EQ(info->title, "After");
  ParsedFeed kept = Parse(doc);
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_EQ(kept.episodes.size(), 2u);
  for (size_t k = 0; k < seen.size(); k++) {
    std::string text;
    AppendEpisodeJSON(text, kept.episodes[k]);
    EXPECT_EQ(seen[k], text);
  }
  // This item has no title. The default shows that the title of the first item did not linger in
  // the reused Episode.
  EXPECT_EQ(kept.episodes[1].title, "Épisode sans titre");
  EXPECT_TRUE(kept.episodes[1].video);
  // Items of a channel inside an Atom feed are no episodes.
  EXPECT_TRUE(Parse("<feed><channel><item><enclosure url=\"a.mp3\"/></item></channel></feed>")
                  .episodes.empty());
}

// Feeds made to cost: a stray end tag by the million is dropped at once; a
// tag of a million attributes is refused, not held.
TEST(FeedTest, HostileFeeds) {
  auto repeat = [](std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) out += s;
    return out;
  };
  // No end tag matches any of the 9990 open elements. Searching them all for each of the 200000
  // strays would take about two billion comparisons.
  std::string stray = "<rss><channel><title>x</title>" + repeat("<a>", 9990) +
                      repeat("</b>", 200000) + "</channel></rss>";
  auto f = parseFeed(stray, kBase);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->info.title, "x");

  auto attrs = parseFeed("<rss " + repeat("a ", 1000000) + "><channel/></rss>", kBase);
  ASSERT_FALSE(attrs);
  EXPECT_TRUE(msg::Is(attrs.error(), "podcast.unreadable"));
  // The offset shows where reading stopped: 5 bytes for the tag's opening and 1000 attributes of 2
  // bytes each make 2005, out of a tag of two million bytes.
  EXPECT_EQ(attrs.error().Text(),
            "flux illisible : XML : trop d'attributs dans une balise (octet 2005)");
}

// A picture given inline, as a data: address longer than the attributes of
// a tag may take, costs the feed that attribute only: the rest of the tag
// and of the feed are read, and no picture is taken (none would be: only
// http and https addresses are).
TEST(FeedTest, LongInlinePictureIsPassedOver) {
  std::string data = "data:image/png;base64," + std::string(70 * 1024, 'A');
  // In the enclosure the oversized value comes before url, so the address is found only if the
  // reader carries on within the same tag.
  auto f = Parse(
      RSS("<title>T</title><itunes:image href=\"" + data + "\"/><item><enclosure length=\"" + data +
          "\" url=\"a.mp3\"/><itunes:image href=\"" + data + "\"/><title>E</title></item>"));
  EXPECT_EQ(f.info.title, "T");
  EXPECT_EQ(f.info.image, "");
  ASSERT_EQ(f.episodes.size(), 1u);
  EXPECT_EQ(f.episodes[0].title, "E");
  EXPECT_EQ(f.episodes[0].audioUrl, "http://h.test/dir/a.mp3");
  EXPECT_EQ(f.episodes[0].image, "");
}

// A read whose context is done stops between tokens with the context's own
// error: a client that has gone keeps no core busy.
TEST(FeedTest, ADoneContextStopsTheRead) {
  std::string items;
  // An item takes at least four tokens, so the feed far exceeds the 256 between two looks at the
  // context. A feed with fewer tokens than that could end before the first look.
  for (int i = 0; i < 2000; i++) items += "<item><enclosure url=\"e.mp3\"/></item>";
  auto [ctx, cancel] = WithCancel(Ctx());
  cancel.Cancel();
  auto f = parseFeed(ctx, RSS(items), kBase);
  ASSERT_FALSE(f);
  // The context's error comes back bare, not wrapped in podcast.unreadable, so a caller can tell a
  // cancelled read from a bad feed.
  EXPECT_TRUE(Is(f.error(), Ctx::Canceled())) << f.error().Text();
  // The same feed under a live context is read whole, which shows that the cancellation alone
  // stopped the first read.
  auto whole = parseFeed(Ctx(), RSS(items), kBase);
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(whole->episodes.size(), 2000u);
}

}  // namespace
}  // namespace sumbra::feeds
