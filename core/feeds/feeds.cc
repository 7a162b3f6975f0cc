#include "core/feeds/feeds.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "core/base/charset.h"
#include "core/base/ctx.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/feeds/address.h"
#include "core/feeds/values.h"
#include "core/msg/error.h"
#include "core/xml/xml.h"

namespace sumbra::feeds {

void to_json(nlohmann::ordered_json& j, const Episode& e) {
  j = nlohmann::ordered_json::object();
  j["id"] = e.id;
  j["podcastId"] = e.podcastId;
  j["guid"] = e.guid;
  j["title"] = e.title;
  if (!e.description.empty()) j["description"] = e.description;
  if (!e.published.empty()) j["published"] = e.published;
  j["durationMs"] = e.durationMs;
  j["audioUrl"] = e.audioUrl;
  if (!e.mime.empty()) j["mime"] = e.mime;
  if (e.size != 0) j["size"] = e.size;
  if (!e.image.empty()) j["image"] = e.image;
  if (!e.link.empty()) j["link"] = e.link;
  if (!e.chaptersUrl.empty()) j["chaptersUrl"] = e.chaptersUrl;
  j["positionMs"] = e.positionMs;
  j["played"] = e.played;
  if (!e.playedAt.empty()) j["playedAt"] = e.playedAt;
  if (!e.podcast.empty()) j["podcast"] = e.podcast;
  if (!e.podcastImage.empty()) j["podcastImage"] = e.podcastImage;
  if (e.video) j["video"] = true;
}

void AppendEpisodeJSON(std::string& out, const Episode& e) {
  // Each member with the separator before it; the first has none.
  auto key = [&](std::string_view k) {
    out += out.back() == '{' ? "\"" : ",\"";
    out += k;
    out += "\":";
  };
  auto text = [&](std::string_view k, const std::string& v) {
    key(k);
    AppendJSONString(out, v);
  };
  auto number = [&](std::string_view k, int64_t v) {
    key(k);
    out += std::to_string(v);
  };
  auto optional = [&](std::string_view k, const std::string& v) {
    if (!v.empty()) text(k, v);
  };
  out.push_back('{');
  number("id", e.id);
  number("podcastId", e.podcastId);
  text("guid", e.guid);
  text("title", e.title);
  optional("description", e.description);
  optional("published", e.published);
  number("durationMs", e.durationMs);
  text("audioUrl", e.audioUrl);
  optional("mime", e.mime);
  if (e.size != 0) number("size", e.size);
  optional("image", e.image);
  optional("link", e.link);
  optional("chaptersUrl", e.chaptersUrl);
  number("positionMs", e.positionMs);
  key("played");
  out += e.played ? "true" : "false";
  optional("playedAt", e.playedAt);
  optional("podcast", e.podcast);
  optional("podcastImage", e.podcastImage);
  if (e.video) {
    key("video");
    out += "true";
  }
  out.push_back('}');
}

namespace {

constexpr std::string_view kITunes = "http://www.itunes.com/dtds/podcast-1.0.dtd";
constexpr std::string_view kContentModule = "http://purl.org/rss/1.0/modules/content/";
constexpr std::string_view kMediaRSS = "http://search.yahoo.com/mrss/";
constexpr std::string_view kPodcasting20 = "https://podcastindex.org/namespace/1.0";

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// What `plain` takes of the elements of one name: the text of the first in
// no namespace whose text is not blank, else of the first whose text is not
// blank. Each element is offered as it ends and only these two are kept, so
// that a feed of a million titles holds two.
struct Plain {
  std::string inNoNamespace, first;

  void Offer(bool noNamespace, const std::string& text) {
    if (Blank(text)) return;
    if (noNamespace && inNoNamespace.empty()) inNoNamespace = text;
    if (first.empty()) first = text;
  }
  const std::string& Pick() const { return inNoNamespace.empty() ? first : inNoNamespace; }
};

// The elements a feed is read from, as the document holds them. A field
// that keeps the last is overwritten by each (an attribute only when the
// element has it); one that collects every matching element keeps what its
// rule can still choose.
struct Enclosure {
  std::string url, type, length;
};
struct MediaContent {
  std::string url, type, fileSize, duration;
};
struct Item {
  Plain titles, links, descriptions;
  std::string guid, pubDate, encoded, summary, duration, imageHref, chaptersUrl;
  Enclosure enclosure;
  // The first Media RSS content that is audio or video.
  MediaContent media;
  bool hasMedia = false;
};
struct Image {
  bool noNamespace = false;
  std::string url;
};
struct Channel {
  Plain titles, links, descriptions;
  std::string language, author, summary, imageHref, newFeedUrl;
  // The url of the first image in no namespace whose url is not blank, and
  // the image being read.
  std::string imageUrl;
  Image image;
  Item item;  // the item being read; each becomes its episode as it ends
};
struct AtomLink {
  std::string href, rel, type, length;
};
struct Entry {
  std::string id, title, published, updated, summary, content;
  // The last enclosure link that is audio or video, and the last link to
  // the entry's page.
  AtomLink enclosure;
  std::string link;
  bool hasEnclosure = false, hasLink = false;
};
struct Document {
  std::string root;  // the root's local name, lower case
  Channel channel;
  std::string title, authorName, logo, icon;
  // The href of the last root link to the feed's page.
  std::string link;
  bool hasLink = false;
  Entry entry;  // the entry being read; each becomes its episode as it ends
  // The text of the element being read for a Plain, offered when it ends.
  std::string text;
};

// Sets `field` from the attribute of that local name, when the element has it.
void TakeAttr(const xml::Token& t, std::string_view name, std::string* field) {
  for (const xml::Attr& a : t.attrs) {
    if (a.name == name) *field = a.value;
  }
}

AtomLink ReadLink(const xml::Token& t) {
  AtomLink l;
  TakeAttr(t, "href", &l.href);
  TakeAttr(t, "rel", &l.rel);
  TakeAttr(t, "type", &l.type);
  TakeAttr(t, "length", &l.length);
  return l;
}

bool PageLink(const AtomLink& l) { return l.rel.empty() || l.rel == "alternate"; }

enum class Frame { kRoot, kChannel, kItem, kImage, kAuthor, kEntry, kCapture, kSkip };

struct Open {
  Frame frame;
  std::string* text = nullptr;  // kCapture: where the element's own text goes
  // kCapture of a field that collects every element: where it is offered
  // as it ends, and whether the element is in no namespace.
  Plain* plain = nullptr;
  bool noNamespace = false;
};

// The element's frame below its parent, filling the document's fields.
Open Enter(Document& d, const Open& parent, const xml::Token& t) {
  const std::string& n = t.name;
  auto capture = [](std::string* field) {
    field->clear();
    return Open{Frame::kCapture, field};
  };
  auto all = [&](Plain* plain) {
    d.text.clear();
    return Open{Frame::kCapture, &d.text, plain, t.ns.empty()};
  };
  switch (parent.frame) {
    case Frame::kRoot:
      if (n == "channel") return {Frame::kChannel};
      if (n == "title") return capture(&d.title);
      if (n == "author") return {Frame::kAuthor};
      if (n == "link") {
        if (AtomLink l = ReadLink(t); PageLink(l)) {
          d.link = std::move(l.href);
          d.hasLink = true;
        }
        break;
      }
      if (n == "entry") {
        d.entry = Entry{};
        return {Frame::kEntry};
      }
      if (n == "logo") return capture(&d.logo);
      if (n == "icon") return capture(&d.icon);
      break;
    case Frame::kChannel: {
      Channel& c = d.channel;
      bool itunes = t.ns == kITunes;
      if (n == "title") return all(&c.titles);
      if (n == "link") return all(&c.links);
      if (n == "description") return all(&c.descriptions);
      if (n == "language") return capture(&c.language);
      if (n == "author" && itunes) return capture(&c.author);
      if (n == "summary" && itunes) return capture(&c.summary);
      if (n == "image" && itunes) {
        TakeAttr(t, "href", &c.imageHref);
        break;
      }
      if (n == "image") {
        c.image = Image{t.ns.empty(), ""};
        return {Frame::kImage};
      }
      if (n == "new-feed-url" && itunes) return capture(&c.newFeedUrl);
      if (n == "item") {
        c.item = Item{};
        return {Frame::kItem};
      }
      break;
    }
    case Frame::kItem: {
      Item& it = d.channel.item;
      bool itunes = t.ns == kITunes;
      if (n == "title") return all(&it.titles);
      if (n == "link") return all(&it.links);
      if (n == "guid") return capture(&it.guid);
      if (n == "pubDate") return capture(&it.pubDate);
      if (n == "description") return all(&it.descriptions);
      if (n == "encoded" && t.ns == kContentModule) return capture(&it.encoded);
      if (n == "summary" && itunes) return capture(&it.summary);
      if (n == "duration" && itunes) return capture(&it.duration);
      if (n == "image" && itunes) {
        TakeAttr(t, "href", &it.imageHref);
      } else if (n == "enclosure") {
        TakeAttr(t, "url", &it.enclosure.url);
        TakeAttr(t, "type", &it.enclosure.type);
        TakeAttr(t, "length", &it.enclosure.length);
      } else if (n == "chapters" && t.ns == kPodcasting20) {
        TakeAttr(t, "url", &it.chaptersUrl);
      } else if (n == "content" && t.ns == kMediaRSS && !it.hasMedia) {
        MediaContent m;
        TakeAttr(t, "url", &m.url);
        TakeAttr(t, "type", &m.type);
        TakeAttr(t, "fileSize", &m.fileSize);
        TakeAttr(t, "duration", &m.duration);
        if (isMediaType(m.type, m.url)) {
          it.media = std::move(m);
          it.hasMedia = true;
        }
      }
      break;
    }
    case Frame::kImage:
      if (n == "url") return capture(&d.channel.image.url);
      break;
    case Frame::kAuthor:
      if (n == "name") return capture(&d.authorName);
      break;
    case Frame::kEntry: {
      Entry& e = d.entry;
      if (n == "id") return capture(&e.id);
      if (n == "title") return capture(&e.title);
      if (n == "published") return capture(&e.published);
      if (n == "updated") return capture(&e.updated);
      if (n == "summary") return capture(&e.summary);
      if (n == "content") return capture(&e.content);
      if (n == "link") {
        AtomLink l = ReadLink(t);
        if (l.rel == "enclosure" && isMediaType(l.type, l.href)) {
          e.enclosure = std::move(l);
          e.hasEnclosure = true;
        } else if (PageLink(l)) {
          e.link = std::move(l.href);
          e.hasLink = true;
        }
      }
      break;
    }
    case Frame::kCapture:
    case Frame::kSkip:
      break;
  }
  return {Frame::kSkip};
}

const std::string& FirstNonEmpty(const std::string& a, const std::string& b) {
  return a.empty() ? b : a;
}

constexpr size_t kPodcastTitleLimit = 300;
constexpr size_t kEpisodeTitleLimit = 500;
constexpr size_t kDescriptionLimit = 4000;

// The defaults of an episode that the feed leaves without identity or title.
void Finish(Episode& e) {
  if (e.guid.empty()) e.guid = e.audioUrl;
  if (e.title.empty()) e.title = "Épisode sans titre";
  e.video = e.mime.starts_with("video/");
}

// The episode of an item into *e, whose members parseFeed sets are all
// overwritten, when the item has a media file; false when it has none.
bool ItemEpisode(const Item& it, std::string_view base, Episode* out) {
  std::string url = it.enclosure.url;
  std::string type = it.enclosure.type;
  int64_t size = parseSize(it.enclosure.length);
  int64_t duration = parseDuration(it.duration);
  if (url.empty() && it.hasMedia) {
    url = it.media.url;
    type = it.media.type;
    size = parseSize(it.media.fileSize);
    if (duration == 0) duration = parseDuration(it.media.duration);
  }
  std::string audio = resolveAddress(base, url);
  if (audio.empty() || !isMediaType(type, audio)) return false;
  Episode& e = *out;
  e.guid = std::string(TrimSpace(it.guid));
  e.title = cleanText(it.titles.Pick(), kEpisodeTitleLimit);
  const std::string& plain = it.descriptions.Pick();
  e.description =
      cleanText(FirstNonEmpty(it.encoded, FirstNonEmpty(plain, it.summary)), kDescriptionLimit);
  e.published = parseFeedDate(it.pubDate);
  e.durationMs = duration / 1000000;
  e.mime = mediaTypeFor(type, audio);
  e.audioUrl = std::move(audio);
  e.size = size;
  e.image = resolveAddress(base, it.imageHref);
  e.link = resolveAddress(base, it.links.Pick());
  e.chaptersUrl = resolveAddress(base, it.chaptersUrl);
  Finish(e);
  return true;
}

// The episode of an Atom entry, when it has a media file.
bool EntryEpisode(const Entry& en, std::string_view base, Episode* out) {
  if (!en.hasEnclosure) return false;
  Episode& e = *out;
  e = Episode{};
  e.audioUrl = resolveAddress(base, en.enclosure.href);
  if (e.audioUrl.empty()) return false;
  e.mime = mediaTypeFor(en.enclosure.type, en.enclosure.href);
  e.size = parseSize(en.enclosure.length);
  if (en.hasLink) e.link = resolveAddress(base, en.link);
  e.guid = std::string(TrimSpace(en.id));
  e.title = cleanText(en.title, kEpisodeTitleLimit);
  e.description = cleanText(FirstNonEmpty(en.summary, en.content), kDescriptionLimit);
  e.published = parseFeedDate(FirstNonEmpty(en.published, en.updated));
  Finish(e);
  return true;
}

void ReadChannel(const Channel& c, std::string_view base, feedInfo* info) {
  feedInfo& f = *info;
  f.title = cleanText(c.titles.Pick(), kPodcastTitleLimit);
  f.author = cleanText(c.author, kPodcastTitleLimit);
  const std::string& description = c.descriptions.Pick();
  f.description = cleanText(FirstNonEmpty(c.summary, description), kDescriptionLimit);
  f.image = resolveAddress(base, FirstNonEmpty(c.imageHref, c.imageUrl));
  f.link = resolveAddress(base, c.links.Pick());
  f.language = std::string(TrimSpace(c.language));
  f.newFeedUrl = resolveAddress(base, c.newFeedUrl);
}

void ReadAtom(const Document& d, std::string_view base, feedInfo* info) {
  feedInfo& f = *info;
  f.title = cleanText(d.title, kPodcastTitleLimit);
  f.author = cleanText(d.authorName, kPodcastTitleLimit);
  f.image = resolveAddress(base, FirstNonEmpty(d.logo, d.icon));
  if (d.hasLink) f.link = resolveAddress(base, d.link);
}

// At least the number of item elements a feed has: the local name "item"
// follows "<" or a prefix's ":". Reserving this much keeps the episodes from
// being moved, each move into memory not yet touched, as the list grows;
// what is reserved and never used costs no memory.
size_t ItemBound(std::string_view body) {
  constexpr size_t kMostReserved = 100000;
  size_t n = 0;
  for (size_t at = body.find("item"); at != std::string_view::npos && n < kMostReserved;
       at = body.find("item", at + 4)) {
    if (at > 0 && (body[at - 1] == '<' || body[at - 1] == ':')) n++;
  }
  return n;
}

// How many tokens are read between two looks at the caller's context.
constexpr size_t kTokensPerCheck = 256;

// The document's fields; the episode of an RSS item or an Atom entry goes to
// `each` as soon as it ends, so that one item's raw text is held at a time.
// Stops with the context's error once the caller's context is done.
Result<Document> Decode(const Ctx& ctx, std::string_view body, std::string_view base,
                        const EpisodeSink& each) {
  xml::Reader r(body, xml::Options{xml::Mode::kLenient});
  Document d;
  bool rss = false;
  Episode e;  // each item's, its buffers reused from one item to the next
  std::vector<Open> stack;
  xml::Token t;
  for (size_t tokens = 1;; tokens++) {
    if (tokens % kTokensPerCheck == 0 && ctx.Done()) return ctx.Err();
    auto more = r.Next(&t);
    if (!more) return more.error();
    if (!*more) break;
    if (t.kind == xml::TokenKind::kStart) {
      if (stack.empty()) {
        if (!d.root.empty()) continue;  // read no further than the root
        d.root = ToLowerASCII(t.name);
        rss = d.root == "rss" || d.root == "rdf";
        stack.push_back({Frame::kRoot});
      } else {
        stack.push_back(Enter(d, stack.back(), t));
      }
    } else if (t.kind == xml::TokenKind::kEnd) {
      if (!stack.empty()) {
        const Open& o = stack.back();
        if (o.frame == Frame::kItem && rss && ItemEpisode(d.channel.item, base, &e)) {
          each(e);
        } else if (o.frame == Frame::kEntry && d.root == "feed" &&
                   EntryEpisode(d.entry, base, &e)) {
          each(e);
        } else if (o.frame == Frame::kImage) {
          Channel& c = d.channel;
          if (c.image.noNamespace && !Blank(c.image.url) && c.imageUrl.empty()) {
            c.imageUrl = c.image.url;
          }
        } else if (o.plain != nullptr) {
          o.plain->Offer(o.noNamespace, *o.text);
        }
        stack.pop_back();
      }
      if (stack.empty() && !d.root.empty()) return d;
    } else if (!stack.empty() && stack.back().frame == Frame::kCapture) {
      stack.back().text->append(t.text);
    }
  }
  if (d.root.empty()) return Error::Plain("XML : aucun élément");
  return d;
}

}  // namespace

Result<feedInfo> parseFeed(const Ctx& ctx, std::string_view body, std::string_view base,
                           const EpisodeSink& each) {
  if (auto label = xml::DeclaredEncoding(body); label && !charset::EncodingForLabel(*label)) {
    return msg::New("podcast.unreadable", "flux illisible : %@",
                    msg::New("podcast.unknownEncoding", "encodage inconnu : %@", *label));
  }
  auto doc = Decode(ctx, body, base, each);
  if (!doc) {
    if (ctx.Done()) return ctx.Err();
    return msg::New("podcast.unreadable", "flux illisible : %@", doc.error());
  }
  feedInfo info;
  if (doc->root == "rss" || doc->root == "rdf") {
    ReadChannel(doc->channel, base, &info);
  } else if (doc->root == "feed") {
    ReadAtom(*doc, base, &info);
  } else {
    return msg::New("podcast.notFeed", "ce n'est pas un flux de podcast (RSS ou Atom)");
  }
  if (info.title.empty()) info.title = "Podcast sans titre";
  return info;
}

Result<feedInfo> parseFeed(std::string_view body, std::string_view base, const EpisodeSink& each) {
  return parseFeed(Ctx(), body, base, each);
}

Result<ParsedFeed> parseFeed(const Ctx& ctx, std::string_view body, std::string_view base) {
  ParsedFeed out;
  out.episodes.reserve(ItemBound(body));
  auto info = parseFeed(ctx, body, base, [&](const Episode& e) { out.episodes.push_back(e); });
  if (!info) return info.error();
  out.info = std::move(*info);
  return out;
}

Result<ParsedFeed> parseFeed(std::string_view body, std::string_view base) {
  return parseFeed(Ctx(), body, base);
}

}  // namespace sumbra::feeds
