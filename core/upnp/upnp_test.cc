/*
 * Checks the UPnP client first as text, then over HTTP. The text tests are mainly tables that give
 * the SOAP, time, datagram and description functions an input and expect an exact result. The
 * control and Sonos tests mostly use Bench, which starts a fake renderer, describes it into a
 * Device and empties the fake's record; the test then calls the Device and reads from the fake
 * which actions came, in which order and with which arguments. Refusals are set with Fail before
 * the call they should meet. Forget clears the record between steps, so that indexes into
 * Actions() count from 0 again.
 */
#include "core/upnp/upnp.h"

#include <gtest/gtest.h>

#include "core/msg/error.h"
#include "tests/fakes/upnp_renderer.h"

namespace sumbra::upnp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::DescriptionShape;
using testing::FakeRenderer;
using testing::FakeRendererOptions;

const Ctx kCtx;

// An error without a message yields its text in angle brackets, so a comparison with a code fails
// and shows what came, instead of following a null pointer.
std::string Code(const Error& e) {
  const msg::Msg* m = e.Message();
  return m ? m->Code() : "<" + e.Text() + ">";
}

TEST(UPnPSoapTest, EnvelopeBytes) {
  // The arguments are name and value in turn. "Dangling" has no value after it and is left out,
  // and InstanceID 0 is put before the others.
  EXPECT_EQ(Envelope(kAVTransport, "Seek", {"Unit", "REL_TIME", "Target", "0:01:00", "Dangling"}),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
            "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:Seek "
            "xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><InstanceID>0</InstanceID>"
            "<Unit>REL_TIME</Unit><Target>0:01:00</Target></u:Seek></s:Body></s:Envelope>");
  EXPECT_NE(Envelope(kAVTransport, "Join", {"CurrentURIMetaData", ""})
                .find("<CurrentURIMetaData></CurrentURIMetaData>"),
            std::string::npos);
}

TEST(UPnPSoapTest, DIDLBytes) {
  const std::string head =
      "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"><item id=\"1\" parentID=\"0\" "
      "restricted=\"1\">";
  // want is what follows head. Empty artist, album and image fields drop their elements, but an
  // empty title keeps its own; an artist is written twice, as creator and as artist. Video
  // outranks Live: the second item has both set and is a movie.
  struct Case {
    Media m;
    std::string want;
  } cases[] = {
      {{.URL = "http://h/s?a=1&b=2",
        .MIME = "audio/flac",
        .Title = "Rock & Roll",
        .Artist = "A",
        .Album = "B",
        .ImageURL = "http://h/i",
        .Duration = milliseconds(3723500)},
       "<dc:title>Rock &amp; Roll</dc:title><dc:creator>A</dc:creator><upnp:artist>A</upnp:artist>"
       "<upnp:album>B</upnp:album><upnp:albumArtURI>http://h/i</upnp:albumArtURI>"
       "<upnp:class>object.item.audioItem.musicTrack</upnp:class><res "
       "protocolInfo=\"http-get:*:audio/flac:*\" duration=\"1:02:04.000\">http://h/s?a=1&amp;b=2"
       "</res></item></DIDL-Lite>"},
      {{.URL = "u", .Video = true, .Live = true},
       "<dc:title></dc:title><upnp:class>object.item.videoItem.movie</upnp:class><res "
       "protocolInfo=\"http-get:*::*\">u</res></item></DIDL-Lite>"},
      {{.URL = "u", .MIME = "audio/mpeg", .Live = true},
       "<dc:title></dc:title><upnp:class>object.item.audioItem.audioBroadcast</upnp:class><res "
       "protocolInfo=\"http-get:*:audio/mpeg:*\">u</res></item></DIDL-Lite>"},
  };
  // The first item's 3723500 ms are 1 h 2 min 3.5 s, rounded up to 1:02:04 and written with .000
  // after it. The other two have no Duration and get no duration attribute.
  for (const Case& c : cases) EXPECT_EQ(DIDL(c.m), head + c.want);
}

TEST(UPnPSoapTest, Times) {
  // Times are rounded to the nearest second, halves up: 499 ms gives 0, and 59500 ms becomes 60 s,
  // which carries into 0:01:00. Hours have no leading zero and do not wrap at 24.
  struct Format {
    Duration d;
    const char* want;
  } formats[] = {
      {milliseconds(3723500), "1:02:04"}, {Duration(0), "0:00:00"},
      {seconds(100 * 3600), "100:00:00"}, {milliseconds(499), "0:00:00"},
      {milliseconds(59500), "0:01:00"},
  };
  for (const Format& f : formats) EXPECT_EQ(FormatTime(f.d), f.want) << f.want;
  // Text that cannot be read gives 0, not an error, so a caller cannot tell it from a true zero.
  // Exactly three parts are needed, but they are not held to 59: 0:75:00 is 4500 s, and +1:-1:00
  // is 3600 - 60 = 3540 s.
  struct Parse {
    const char* text;
    Duration want;
  } parses[] = {
      {"NOT_IMPLEMENTED", Duration(0)},
      {"", Duration(0)},
      {"12:34", Duration(0)},
      {"0:01:02.5", milliseconds(62500)},
      {"0:75:00", seconds(75 * 60)},
      {" 1:00:00 ", seconds(3600)},
      {"+1:-1:00", seconds(3540)},
      {"1:2:3:4", Duration(0)},
      {"a:00:00", Duration(0)},
      {"0:00:nan", Duration(0)},
      {"9999999999:00:00", Duration(0)},  // hours beyond a 64-bit count of nanoseconds
      {"0:00:1e300", Duration(0)},
  };
  // Seconds may carry a fraction, but nan and 1e300 still give 0. The long hours value would be
  // about 3.6e22 ns, and a signed 64-bit count ends near 9.2e18.
  for (const Parse& p : parses) EXPECT_EQ(ParseTime(p.text), p.want) << p.text;
  // Stricter than the C library's function of the same name: the whole text must be a number once
  // blanks are trimmed, so "4x" gives 0 where C gives 4. Overflow gives 0 too, not the largest
  // value.
  struct Int {
    const char* text;
    int64_t want;
  } ints[] = {{" 42 ", 42}, {"-3", -3}, {"4x", 0}, {"", 0}, {"99999999999999999999", 0}};
  for (const Int& i : ints) EXPECT_EQ(atoi(i.text), i.want) << i.text;
}

TEST(UPnPSoapTest, Replies) {
  // Namespace prefixes play no part in finding the reply. Values are trimmed, only an element's
  // own text counts, which is why the nested "inner" is missing from "ab", and a repeated name
  // keeps its last value.
  struct Case {
    const char* body;
    Values want;
  } cases[] = {
      {"<s:Envelope xmlns:s=\"x\"><s:Body><u:GetVolumeResponse xmlns:u=\"y\"><CurrentVolume> 12 "
       "</CurrentVolume></u:GetVolumeResponse></s:Body></s:Envelope>",
       {{"CurrentVolume", "12"}}},
      // Other prefixes, a nested value, a repeated name, text after the reply.
      {"<e:Envelope xmlns:e=\"x\"><e:Body><m:GetVolumeResponse xmlns:m=\"y\"><A>a<i>inner</i>b</A>"
       "<B>1</B><B>2</B></m:GetVolumeResponse></e:Body></e:Envelope>",
       {{"A", "ab"}, {"B", "2"}}},
      // A 200 reply that carries a fault has no reply element.
      {"<s:Envelope xmlns:s=\"x\"><s:Body><s:Fault><detail><UPnPError><errorCode>701</errorCode>"
       "</UPnPError></detail></s:Fault></s:Body></s:Envelope>",
       {}},
      // Whatever follows the reply element is not read.
      {"<Envelope><Body><GetVolumeResponse><V>1</V></GetVolumeResponse></Body><cut", {{"V", "1"}}},
  };
  for (const Case& c : cases) {
    // A fault in place of the reply is no error here: it comes back as an empty set of values, and
    // a caller that wants the fault has to ask parseFault.
    auto got = parseResponse(c.body, "GetVolumeResponse");
    ASSERT_TRUE(got) << c.body << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.body;
  }
  // These are an entity that XML does not define, an end inside the reply element and a refused
  // encoding. The broken "cut" tag above passes because it comes after the reply element.
  for (const char* bad : {"<Envelope><Body><GetVolumeResponse><V>&nbsp;</V>",
                          "<Envelope><Body><GetVolumeResponse><V>1</V>",
                          "<?xml version=\"1.0\" encoding=\"latin1\"?><a/>"}) {
    auto got = parseResponse(bad, "GetVolumeResponse");
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(Code(got.error()), "upnp.badReply") << bad;
  }
}

TEST(UPnPSoapTest, Faults) {
  auto body = [](const std::string& code, const std::string& desc) {
    return "<s:Envelope xmlns:s=\"x\"><s:Body><s:Fault><faultcode>s:Client</faultcode><detail>"
           "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
           code + "</errorCode><errorDescription>" + desc +
           "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
  };
  // A description, when there is one, outranks the wording for the code: 714 alone gives
  // upnp.faultFormat, 714 with a text gives upnp.faultDescribed. 714 and 716 share a message, and
  // 402, without a wording of its own, is shown as a number.
  struct Case {
    std::string body;
    int64_t code;  // 0: no fault
    std::string message;
    std::string french;
  } cases[] = {
      {body("714", ""), 714, "upnp.faultFormat", "l'appareil ne lit pas ce format"},
      {body(" 714 ", " Illegal MIME-type "), 714, "upnp.faultDescribed",
       "l'appareil refuse (714 : Illegal MIME-type)"},
      {body("701", ""), 701, "upnp.faultNow", "l'appareil refuse cette commande maintenant"},
      {body("716", ""), 716, "upnp.faultFormat", "l'appareil ne lit pas ce format"},
      {body("800", ""), 800, "upnp.faultGrouped",
       "l'enceinte est groupée : choisis la principale du groupe"},
      {body("402", ""), 402, "upnp.fault", "l'appareil refuse (erreur 402)"},
      {body("0", "x"), 0, "", ""},
      {body("x", ""), 0, "", ""},
      {"<html>Internal error</html>", 0, "", ""},
      {body("714", "&bad;"), 0, "", ""},
      {"<Envelope><Fault><detail><UPnPError><errorCode>714</errorCode></UPnPError></detail>"
       "</Fault></Envelope>",
       0, "", ""},
  };
  for (const Case& c : cases) {
    // There is no fault for a code of 0 or one that is not a number, for XML that cannot be read,
    // or for a Fault outside a Body.
    auto f = parseFault(c.body);
    if (c.code == 0) {
      EXPECT_FALSE(f) << c.body;
      continue;
    }
    ASSERT_TRUE(f) << c.body;
    EXPECT_EQ(f->Code, c.code);
    EXPECT_EQ(f->Message().Code(), c.message);
    EXPECT_EQ(f->Error(), c.french);
    Error e = FaultError(*f);
    EXPECT_EQ(msg::Of(e).Code(), c.message);
    EXPECT_EQ(e.Text(), c.french);
    // The fault has to survive wrapping: a caller may put a prefix before the message and still
    // ask AsFault for the code and description.
    auto back = AsFault(msg::Wrap(e, "colon", "%@", std::string("x")));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Code, f->Code);
    EXPECT_EQ(back->Description, f->Description);
  }
  EXPECT_FALSE(AsFault(Error::Plain("x")));
}

TEST(UPnPDiscoveryTest, Datagrams) {
  EXPECT_EQ(SearchDatagram("urn:schemas-upnp-org:device:MediaRenderer:1"),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: "
            "2\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n");
  struct Case {
    const char* datagram;
    const char* want;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nST: x\r\nLOCATION: http://10.0.0.2:1400/d.xml \r\n\r\n",
       "http://10.0.0.2:1400/d.xml"},
      {"HTTP/1.1 200 OK\nlocation:http://a/d.xml\nExt:\n\n", "http://a/d.xml"},
      {"HTTP/1.0 200 OK\r\nLocation: http://a/1\r\nLocation: http://a/2\r\n\r\n", "http://a/1"},
      {"HTTP/1.1 200 OK\r\nLOCATION: https://a/d.xml\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nLOCATION: HTTP://a/d.xml\r\n\r\n", ""},
      {"HTTP/1.1 404 Not Found\r\nLOCATION: http://a/d.xml\r\n\r\n", ""},
      {"NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nLOCATION: http://a/d.xml\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://a/d.xml\r\n", ""},  // header never ended
      {"HTTP/1.1 200 OK\r\nbad header\r\nLOCATION: http://a/d.xml\r\n\r\n", ""},
      {"HTTP/2.0 200 OK\r\nLOCATION: http://a/d.xml\r\n\r\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(parseLocation(c.datagram), c.want) << c.datagram;
}

TEST(UPnPDiscoveryTest, Resolve) {
  // A reference without a leading slash replaces the last part of the base's path: ctl/av against
  // /desc/d.xml gives /desc/ctl/av, and ../av climbs to /av. An empty one gives the base without
  // its fragment, and one that cannot be parsed gives an empty string.
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      {"http://10.0.0.2:49152/desc/d.xml", "/ctl/av", "http://10.0.0.2:49152/ctl/av"},
      {"http://10.0.0.2:49152/desc/d.xml", "ctl/av", "http://10.0.0.2:49152/desc/ctl/av"},
      {"http://10.0.0.2:49152/desc/d.xml", " ../av ", "http://10.0.0.2:49152/av"},
      {"http://10.0.0.2:49152/d.xml", "http://10.0.0.3:80/x", "http://10.0.0.3:80/x"},
      {"http://10.0.0.2:49152/d.xml#f", "", "http://10.0.0.2:49152/d.xml"},
      {"http://10.0.0.2:49152/d.xml", "http://[bad", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve(c.base, c.ref), c.want) << c.ref;
  EXPECT_EQ(firstNonEmpty({" ", "", " b ", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({" ", ""}), "");
}

std::string Svc(const std::string& type, const std::string& url) {
  return "<service><serviceType>" + type + "</serviceType><controlURL>" + url +
         "</controlURL></service>";
}

TEST(UPnPDiscoveryTest, Descriptions) {
  const std::string av1 = Svc("urn:schemas-upnp-org:service:AVTransport:1", "/av");
  const std::string rc = Svc("urn:schemas-upnp-org:service:RenderingControl:1", "/rc");
  const std::string loc = "http://10.0.0.2:1400/d.xml";
  // In "bridge" the root offers RenderingControl alone and a nested device holds AVTransport. The
  // nested one supplies the services; the root's are not borrowed, so rendering stays empty. UDN,
  // name and model are still the root's, while the manufacturer is the nested device's.
  struct Case {
    std::string name;
    std::string body;
    Device want;
  } cases[] = {
      {"bridge",
       "<root><device><friendlyName>Root</friendlyName><modelName>RootModel</modelName>"
       "<manufacturer>RootMaker</manufacturer><UDN> uuid:RINCON_1 "
       "</UDN><roomName>Cuisine</roomName>"
       "<serviceList>" +
           rc +
           "</serviceList><deviceList><device><friendlyName>MS</friendlyName>"
           "<serviceList></serviceList></device><device><friendlyName>MR</friendlyName>"
           "<manufacturer>RMaker</manufacturer><modelName>RModel</modelName><UDN>uuid:MR</UDN>"
           "<serviceList>" +
           av1 + Svc("urn:schemas-upnp-org:service:GroupRenderingControl:1", "/grc") +
           "</serviceList></device></deviceList></device></root>",
       {.UDN = "uuid:RINCON_1",
        .Name = "Cuisine",
        .Manufacturer = "RMaker",
        .Model = "RootModel",
        .Location = loc,
        .transport = "http://10.0.0.2:1400/av",
        .groupRendering = "http://10.0.0.2:1400/grc"}},
      {"URLBase elsewhere, namespaces, AVTransport:2, a later service replacing",
       "<?xml version=\"1.0\"?><d:root xmlns:d=\"urn:schemas-upnp-org:device-1-0\">"
       "<d:URLBase> http://10.0.0.9:8080/base/ </d:URLBase><d:device><d:friendlyName>F"
       "</d:friendlyName><d:UDN>u</d:UDN><d:serviceList>" +
           Svc("urn:schemas-upnp-org:service:AVTransport:2", "av") +
           Svc("urn:schemas-upnp-org:service:RenderingControl:1", "rc1") +
           Svc("urn:schemas-upnp-org:service:RenderingControl:2", "rc2") +
           "</d:serviceList></d:device></d:root>",
       {.UDN = "u",
        .Name = "F",
        .Location = loc,
        .transport = "http://10.0.0.9:8080/base/av",
        .rendering = "http://10.0.0.9:8080/base/rc2"}},
      {"no UDN, relative URLs against the location, unknown elements skipped",
       "<root><x><device><UDN>not this</UDN></device></x><device><friendlyName>F</friendlyName>"
       "<extra><UDN>nor this</UDN></extra><serviceList>" +
           Svc("urn:schemas-upnp-org:service:avtransport:1", "/lower") + av1 +
           "</serviceList></device></root>",
       {.UDN = loc, .Name = "F", .Location = loc, .transport = "http://10.0.0.2:1400/av"}},
  };
  for (const Case& c : cases) {
    auto d = deviceFromDescription(c.body, loc);
    ASSERT_TRUE(d) << c.name << ": " << d.error().Text();
    // Without a UDN the location stands in for it, and UDN elements under unknown parents are not
    // picked up.
    EXPECT_EQ(d->UDN, c.want.UDN) << c.name;
    // roomName is preferred to friendlyName: the bridge is "Cuisine", not "Root".
    EXPECT_EQ(d->Name, c.want.Name) << c.name;
    EXPECT_EQ(d->Manufacturer, c.want.Manufacturer) << c.name;
    EXPECT_EQ(d->Model, c.want.Model) << c.name;
    EXPECT_EQ(d->Location, c.want.Location) << c.name;
    // Relative control URLs start from URLBase if the description has one, otherwise from the
    // location. Case counts in the service type: "avtransport" is passed over and the next service
    // taken.
    EXPECT_EQ(d->transport, c.want.transport) << c.name;
    // Of two RenderingControl services the later one wins: rc2, not rc1.
    EXPECT_EQ(d->rendering, c.want.rendering) << c.name;
    EXPECT_EQ(d->groupRendering, c.want.groupRendering) << c.name;
  }
  // A description that is empty, or reads well but has no AVTransport, gives upnp.notRenderer; one
  // that cannot be parsed gives upnp.descriptionError. ISO-8859-1 is refused for its declaration
  // alone, as that body is plain ASCII.
  struct Bad {
    std::string body;
    const char* code;
  } bad[] = {
      {"<root><device><serviceList>" + rc + "</serviceList></device></root>", "upnp.notRenderer"},
      {"", "upnp.notRenderer"},
      {"<root><device>", "upnp.descriptionError"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><root/>", "upnp.descriptionError"},
      {"<root><device></devise></root>", "upnp.descriptionError"},
  };
  for (const Bad& b : bad) {
    auto d = deviceFromDescription(b.body, loc);
    ASSERT_FALSE(d) << b.body;
    EXPECT_EQ(Code(d.error()), b.code) << b.body;
  }
}

// A renderer nested deeper than any thread's stack would allow recursion for.
TEST(UPnPDiscoveryTest, DeeplyNestedDevices) {
  const int depth = 60000;
  std::string body = "<root>";
  // Two elements open per level, 120000 by the time the innermost device is reached. The loop
  // below must close the same number, or the XML is malformed and the test fails for another
  // reason.
  for (int i = 0; i < depth; i++) body += "<device><deviceList>";
  body += "<device><friendlyName>deep</friendlyName><serviceList>" +
          Svc("urn:schemas-upnp-org:service:AVTransport:1", "/av") + "</serviceList></device>";
  for (int i = 0; i < depth; i++) body += "</deviceList></device>";
  body += "</root>";
  auto d = deviceFromDescription(body, "http://h/d.xml");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->Name, "deep");
}

TEST(UPnPDiscoveryTest, TruncatedDescriptionsAndReplies) {
  const std::string desc =
      "<?xml version=\"1.0\"?><root><URLBase>http://h:1/</URLBase><device><friendlyName>A &amp; B"
      "</friendlyName><UDN>u</UDN><serviceList>" +
      Svc("urn:schemas-upnp-org:service:AVTransport:1", "/av") + "</serviceList></device></root>";
  // n stays below desc.size(), so each input lacks at least the last character. The service has
  // been read well before the end, but the result must wait for the closing root tag.
  for (size_t n = 0; n < desc.size(); n++) {
    auto d = deviceFromDescription(std::string_view(desc).substr(0, n), "http://h/d.xml");
    EXPECT_FALSE(d) << n;
  }
  const std::string reply =
      "<s:Envelope xmlns:s=\"x\"><s:Body><u:GetPositionInfoResponse><Track>1</Track>"
      "<RelTime>0:00:01</RelTime></u:GetPositionInfoResponse></s:Body></s:Envelope>";
  for (size_t n = 0; n <= reply.size(); n++) {
    std::string_view cut = std::string_view(reply).substr(0, n);
    auto r = parseResponse(cut, "GetPositionInfoResponse");
    if (r) {
      // Only the document's end, or an end after the reply element, reads cleanly.
      EXPECT_TRUE(n == 0 || cut.find("</u:GetPositionInfoResponse>") != std::string::npos) << n;
    } else {
      EXPECT_EQ(Code(r.error()), "upnp.badReply");
    }
    (void)parseFault(cut);
  }
}

// A device described from the fake renderer on 127.0.0.1.
struct Bench {
  explicit Bench(FakeRendererOptions o = {}) : fake(std::move(o)) {
    auto d = Describe(kCtx, nullptr, fake.Location());
    EXPECT_TRUE(d) << (d ? "" : d.error().Text());
    if (d) dev = *d;
    // Drops the request for the description itself, so a test's record starts with its own calls;
    // Failures counts on that when it expects no requests.
    fake.Forget();
  }
  FakeRenderer fake;
  Device dev;
};

TEST(UPnPControlTest, RequestBytesAndHeaders) {
  Bench b;
  Media m{.URL = "http://10.0.0.1/s/1", .MIME = "audio/flac", .Title = "Rock & Roll"};
  // LoadAt returns whether a seek was made. At 0 none is needed, so false here is not a failure.
  auto seeked = b.dev.LoadAt(kCtx, Duration(0), m);
  ASSERT_TRUE(seeked) << seeked.error().Text();
  EXPECT_FALSE(*seeked);
  EXPECT_EQ(b.fake.ActionNames(), (std::vector<std::string>{"SetAVTransportURI", "Play"}));
  auto seen = b.fake.Actions();
  const auto& set = seen[0];
  EXPECT_NE(set.body.find("&lt;dc:title&gt;Rock &amp;amp; Roll&lt;/dc:title&gt;"),
            std::string::npos);
  // Ties what is sent to EnvelopeBytes and DIDLBytes: the body must be just what those two
  // functions give for the same media.
  EXPECT_EQ(set.body, Envelope(kAVTransport, "SetAVTransportURI",
                               {"CurrentURI", m.URL, "CurrentURIMetaData", DIDL(m)}));
  EXPECT_EQ(set.header.Get("Content-Type"), "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(set.header.Get("SOAPAction"),
            "\"urn:schemas-upnp-org:service:AVTransport:1#SetAVTransportURI\"");
  EXPECT_EQ(set.header.Get("Content-Length"), std::to_string(set.body.size()));
  // The length is sent up front and the body follows without waiting for an interim 100 reply or
  // being cut into chunks.
  EXPECT_FALSE(set.header.Has("Expect"));
  EXPECT_FALSE(set.header.Has("Transfer-Encoding"));
  EXPECT_EQ(seen[1].Arg("Speed"), "1");
  EXPECT_EQ(b.fake.State(), "PLAYING");
}

TEST(UPnPControlTest, Playback) {
  Bench b;
  Media m{.URL = "http://10.0.0.1/s/1", .MIME = "audio/flac", .Title = "T"};
  auto seeked = b.dev.LoadAt(kCtx, seconds(30), m);
  ASSERT_TRUE(seeked);
  EXPECT_TRUE(*seeked);
  // With a start other than 0 the seek goes between setting the URI and Play.
  EXPECT_EQ(b.fake.ActionNames(), (std::vector<std::string>{"SetAVTransportURI", "Seek", "Play"}));
  EXPECT_EQ(b.fake.Actions()[1].Arg("Target"), "0:00:30");
  auto st = b.dev.Status(kCtx);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, "PLAYING");
  EXPECT_EQ(st->trackURI, m.URL);
  // At least 30 s and not exactly, since playback may have moved on from the target.
  EXPECT_GE(st->position, seconds(30));
  EXPECT_EQ(st->duration, seconds(180));
  EXPECT_EQ(st->track, 1);
  ASSERT_TRUE(b.dev.Pause(kCtx));
  EXPECT_EQ(b.fake.State(), "PAUSED_PLAYBACK");

  // A refused seek still plays, and says so.
  b.fake.Fail("Seek", {.code = 710});
  b.fake.Forget();
  seeked = b.dev.LoadAt(kCtx, seconds(30), m);
  ASSERT_TRUE(seeked);
  EXPECT_FALSE(*seeked);
  EXPECT_EQ(b.fake.ActionNames(), (std::vector<std::string>{"SetAVTransportURI", "Seek", "Play"}));

  // For an empty Media both arguments go out empty; no DIDL document is made for an item without a
  // URL.
  ASSERT_TRUE(b.dev.SetNext(kCtx, {}));
  auto next = b.fake.Actions().back();
  EXPECT_EQ(next.Arg("NextURI"), "");
  EXPECT_EQ(next.Arg("NextURIMetaData"), "");

  // The level is held to 0..100 before it is sent. -4 comes last, so the fake is left at 0, which
  // Volume reads back below.
  struct Level {
    int64_t in;
    const char* sent;
  } levels[] = {{37, "37"}, {150, "100"}, {0, "0"}, {-4, "0"}};
  for (const Level& l : levels) {
    ASSERT_TRUE(b.dev.SetVolume(kCtx, l.in));
    EXPECT_EQ(b.fake.Actions().back().Arg("DesiredVolume"), l.sent);
  }
  auto vol = b.dev.Volume(kCtx);
  ASSERT_TRUE(vol);
  EXPECT_EQ(*vol, 0);
}

TEST(UPnPControlTest, Failures) {
  Bench b;
  // A refusal by the device reads as its fault; a plain 500 names the action and the status, and
  // AsFault finds nothing in it.
  struct Case {
    FakeRenderer::Failure f;
    std::string text;
    int64_t fault;  // 0: not a fault
  } cases[] = {
      {{.code = 714}, "l'appareil ne lit pas ce format", 714},
      {{.code = 714, .description = "Illegal MIME-type"},
       "l'appareil refuse (714 : Illegal MIME-type)",
       714},
      {{.kind = FakeRenderer::FailKind::kStatus500}, "Seek : HTTP 500", 0},
  };
  for (const Case& c : cases) {
    b.fake.Fail("Seek", c.f);
    sumbra::Status st = b.dev.Seek(kCtx, seconds(1));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.text);
    auto f = AsFault(st.error());
    EXPECT_EQ(f ? f->Code : 0, c.fault);
  }
  // A fault under status 200 is taken as success, in line with Replies, where such a body reads as
  // an empty reply.
  b.fake.Fail("Seek", {.kind = FakeRenderer::FailKind::kFault200, .code = 701});
  EXPECT_TRUE(b.dev.Seek(kCtx, seconds(1)));

  // Without RenderingControl no request is made.
  Bench plain({.shape = DescriptionShape::kNoRendering});
  auto v = plain.dev.Volume(kCtx);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "volume non réglable sur cet appareil");
  EXPECT_FALSE(plain.dev.SetVolume(kCtx, 3));
  EXPECT_FALSE(plain.dev.GroupVolume(kCtx));
  EXPECT_EQ(Code(plain.dev.SetGroupVolume(kCtx, 3).error()), "upnp.noGroupVolume");
  EXPECT_TRUE(plain.fake.Requests().empty());
  Device none;
  EXPECT_EQ(Code(none.Play(kCtx).error()), "upnp.noService");

  // A status without a fault and the client's own errors.
  b.fake.Fail("Stop", {.kind = FakeRenderer::FailKind::kNoAnswer});
  // The fake does not answer Stop, so the deadline ends the call, after 300 ms. Is must still
  // recognise the error, so that a caller can tell its own deadline from a device's refusal.
  auto [ctx, cancel] = WithDeadline(kCtx, Ctx::Clock::now() + milliseconds(300));
  sumbra::Status st = b.dev.Stop(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), Ctx::DeadlineExceeded())) << st.error().Text();
}

TEST(UPnPControlTest, DescribeFailures) {
  struct Case {
    FakeRendererOptions o;
    std::string text;
  } cases[] = {
      {{.description_status = 500}, "description : HTTP 500"},
      {{.description_status = 404}, "description : HTTP 404"},
      {{.shape = DescriptionShape::kHuge}, "description : XML"},
      {{.shape = DescriptionShape::kLatin1}, "description : XML"},
      {{.shape = DescriptionShape::kMalformed}, "description : XML"},
      {{.shape = DescriptionShape::kNotRenderer}, "pas un lecteur (AVTransport absent)"},
  };
  for (const Case& c : cases) {
    FakeRenderer fake(c.o);
    auto d = Describe(kCtx, nullptr, fake.Location());
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().Text().starts_with(c.text)) << d.error().Text();
  }
  // The control URLs are put together from URLBase without being contacted: this test starts
  // nothing at that address.
  FakeRenderer fake({.shape = DescriptionShape::kURLBase, .url_base = "http://10.77.0.9:1400/"});
  auto d = Describe(kCtx, nullptr, fake.Location());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->transport, "http://10.77.0.9:1400/AVTransport/control");
  EXPECT_EQ(d->rendering, "http://10.77.0.9:1400/RenderingControl/control");
}

TEST(UPnPSonosTest, Identity) {
  // The ID is the trimmed UDN less a "uuid:" in lower case. A Sonos needs both an ID that starts
  // with RINCON_, in capitals, and a transport URL; "UUID:RINCON_1" keeps its prefix and so fails
  // the first condition.
  struct Case {
    const char* udn;
    const char* transport;
    const char* id;
    bool sonos;
  } cases[] = {
      {" uuid:RINCON_000E58A0123401400 ", "http://h/av", "RINCON_000E58A0123401400", true},
      {"RINCON_1", "http://h/av", "RINCON_1", true},
      {"uuid:RINCON_1", "", "RINCON_1", false},
      {"uuid:rincon_1", "http://h/av", "rincon_1", false},
      {"UUID:RINCON_1", "http://h/av", "UUID:RINCON_1", false},
  };
  for (const Case& c : cases) {
    Device d{.UDN = c.udn, .transport = c.transport};
    EXPECT_EQ(d.SonosID(), c.id);
    EXPECT_EQ(d.IsSonos(), c.sonos) << c.udn;
  }
}

// The number in each URL is the item's index, so a test can tell from the URLs which items went
// where.
std::vector<Media> Items(int n) {
  std::vector<Media> out;
  for (int i = 0; i < n; i++) out.push_back({.URL = "http://s/" + std::to_string(i), .Title = "t"});
  return out;
}

TEST(UPnPSonosTest, QueueBatches) {
  Bench b({.name = "Cuisine",
           .udn = "uuid:RINCON_000E58A0123401400",
           .room = "Cuisine",
           .shape = DescriptionShape::kSonos});
  ASSERT_TRUE(b.dev.IsSonos());
  // Forty items at 16 per request make 16 + 16 + 8. Position 0 is repeated unchanged in each
  // batch, not advanced to 16 and 32 as a real position would be.
  ASSERT_TRUE(b.dev.AddToQueue(kCtx, Items(40), 0));
  auto seen = b.fake.Actions();
  ASSERT_EQ(seen.size(), 3u);
  const char* sizes[] = {"16", "16", "8"};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(seen[i].action, "AddMultipleURIsToQueue");
    EXPECT_EQ(seen[i].Arg("NumberOfURIs"), sizes[i]);
    EXPECT_EQ(seen[i].Arg("DesiredFirstTrackNumberEnqueued"), "0");
    EXPECT_EQ(seen[i].Arg("ContainerURI"), "");
  }
  EXPECT_EQ(seen[2].Arg("EnqueuedURIs"),
            "http://s/32 http://s/33 http://s/34 http://s/35 http://s/36 http://s/37 http://s/38 "
            "http://s/39");
  EXPECT_EQ(b.fake.Queue().size(), 40u);

  b.fake.Forget();
  // Sixteen items from position 5 fill 5 to 20, so the seventeenth goes to 21. Left alone in its
  // batch, it is sent with AddURIToQueue.
  ASSERT_TRUE(b.dev.AddToQueue(kCtx, Items(17), 5));
  seen = b.fake.Actions();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].action, "AddMultipleURIsToQueue");
  EXPECT_EQ(seen[0].Arg("DesiredFirstTrackNumberEnqueued"), "5");
  EXPECT_EQ(seen[1].action, "AddURIToQueue");
  EXPECT_EQ(seen[1].Arg("DesiredFirstTrackNumberEnqueued"), "21");
  EXPECT_EQ(seen[1].Arg("EnqueuedURI"), "http://s/16");
  EXPECT_EQ(seen[1].Arg("EnqueueAsNext"), "0");

  // One item goes alone; none sends nothing.
  ASSERT_TRUE(b.dev.ClearQueue(kCtx));
  b.fake.Forget();
  ASSERT_TRUE(b.dev.AddToQueue(kCtx, Items(1), 0));
  EXPECT_TRUE(b.dev.AddToQueue(kCtx, {}, 0));
  EXPECT_EQ(b.fake.ActionNames(), (std::vector<std::string>{"AddURIToQueue"}));
}

TEST(UPnPSonosTest, FailingSecondBatch) {
  Bench b({.udn = "uuid:RINCON_1", .room = "R", .shape = DescriptionShape::kSonos});
  // The first batch goes through; the fake then refuses.
  std::vector<Media> items = Items(40);
  ASSERT_TRUE(b.dev.AddToQueue(kCtx, {items.begin(), items.begin() + 16}, 0));
  b.fake.Fail("AddMultipleURIsToQueue", {.code = 402});
  b.fake.Forget();
  // The refusal meets the first batch of this call, and the other two are not sent: one action is
  // recorded, and the queue keeps the 16 from before.
  sumbra::Status st = b.dev.AddToQueue(kCtx, items, 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(AsFault(st.error())->Code, 402);
  EXPECT_EQ(b.fake.ActionNames(), (std::vector<std::string>{"AddMultipleURIsToQueue"}));
  EXPECT_EQ(b.fake.Queue().size(), 16u);
}

TEST(UPnPSonosTest, Actions) {
  Bench b({.udn = "uuid:RINCON_000E58A0123401400",
           .room = "Cuisine",
           .shape = DescriptionShape::kSonos});
  Device coordinator{.UDN = "uuid:RINCON_B"};
  ASSERT_TRUE(b.dev.Join(kCtx, coordinator));
  auto join = b.fake.Actions().back();
  EXPECT_EQ(join.Arg("CurrentURI"), "x-rincon:RINCON_B");
  EXPECT_NE(join.body.find("<CurrentURIMetaData></CurrentURIMetaData>"), std::string::npos);
  ASSERT_TRUE(b.dev.Leave(kCtx));
  EXPECT_EQ(b.fake.ActionNames().back(), "BecomeCoordinatorOfStandaloneGroup");

  // "all" and "one" are matched in lower case; the other words here, "ALL" among them, give NORMAL
  // instead of an error.
  struct Mode {
    const char* in;
    const char* sent;
  } modes[] = {{"all", "REPEAT_ALL"}, {"one", "REPEAT_ONE"}, {"ALL", "NORMAL"}, {"off", "NORMAL"}};
  for (const Mode& m : modes) {
    ASSERT_TRUE(b.dev.SetRepeat(kCtx, m.in));
    EXPECT_EQ(b.fake.PlayMode(), m.sent) << m.in;
  }

  ASSERT_TRUE(b.dev.AddToQueue(kCtx, Items(3), 0));
  // Positions count from 1: the item at 3, s/2, goes before the one at 1. Removing position 2
  // afterwards leaves s/2 and s/1, the two tracks that QueueInfo reports below.
  ASSERT_TRUE(b.dev.MoveInQueue(kCtx, 3, 1));
  EXPECT_EQ(b.fake.Queue(), (std::vector<std::string>{"http://s/2", "http://s/0", "http://s/1"}));
  ASSERT_TRUE(b.dev.RemoveFromQueue(kCtx, 2));
  EXPECT_EQ(b.fake.Actions().back().Arg("ObjectID"), "Q:0/2");
  b.fake.Forget();
  // The speaker plays its queue through a URI made from its own ID, then seeks by track number. A
  // start of 0 adds no second seek by time.
  ASSERT_TRUE(b.dev.PlayQueueAt(kCtx, 2, Duration(0)));
  EXPECT_EQ(b.fake.ActionNames(), (std::vector<std::string>{"SetAVTransportURI", "Seek", "Play"}));
  EXPECT_EQ(b.fake.Actions()[0].Arg("CurrentURI"), "x-rincon-queue:RINCON_000E58A0123401400#0");
  EXPECT_EQ(b.fake.Actions()[1].Arg("Unit"), "TRACK_NR");
  EXPECT_EQ(b.fake.Actions()[1].Arg("Target"), "2");
  auto info = b.dev.QueueInfo(kCtx);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->uri, "x-rincon-queue:RINCON_000E58A0123401400#0");
  EXPECT_EQ(info->tracks, 2);

  // A position the speaker refuses still plays.
  b.fake.Forget();
  // The first Seek picks the track, the second the time within it.
  ASSERT_TRUE(b.dev.PlayQueueAt(kCtx, 1, seconds(500)));
  EXPECT_EQ(b.fake.ActionNames(),
            (std::vector<std::string>{"SetAVTransportURI", "Seek", "Seek", "Play"}));
  EXPECT_EQ(b.fake.Actions()[0].Arg("CurrentURIMetaData"), "");

  b.fake.Forget();
  // The snapshot has to come before the level, and 120 is held to 100.
  ASSERT_TRUE(b.dev.SetGroupVolume(kCtx, 120));
  EXPECT_EQ(b.fake.ActionNames(),
            (std::vector<std::string>{"SnapshotGroupVolume", "SetGroupVolume"}));
  EXPECT_EQ(b.fake.Actions()[1].Arg("DesiredVolume"), "100");
  auto gv = b.dev.GroupVolume(kCtx);
  ASSERT_TRUE(gv);
  EXPECT_EQ(*gv, 100);
  b.fake.Fail("SnapshotGroupVolume", {.code = 800});
  b.fake.Forget();
  // When the snapshot is refused the call ends there with that error, and no level is sent.
  sumbra::Status st = b.dev.SetGroupVolume(kCtx, 10);
  EXPECT_EQ(st.error().Text(), "l'enceinte est groupée : choisis la principale du groupe");
  EXPECT_EQ(b.fake.ActionNames(), (std::vector<std::string>{"SnapshotGroupVolume"}));
}

}  // namespace
}  // namespace sumbra::upnp
