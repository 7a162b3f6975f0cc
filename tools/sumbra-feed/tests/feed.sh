#!/bin/sh
# Feeds through sumbra-feed: the podcast and its episodes as JSON, checked
# with jq, and the failures' texts.
set -eu
bin=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
expect() { # file jq-filter
  if ! jq -e "$2" "$1" >/dev/null; then
    echo "FAIL: $2"
    jq . "$1"
    fail=1
  fi
}
letters=$(head -c 5000 /dev/zero | tr '\0' x)
cat >"$tmp/feed.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0" xmlns:itunes="http://www.itunes.com/dtds/podcast-1.0.dtd"
     xmlns:media="http://search.yahoo.com/mrss/">
<channel>
<itunes:title>iTunes title</itunes:title>
<title>Caf&eacute; &foo;</title>
<item><title>Octet</title><guid>g1</guid>
<enclosure url="a.MP3?x=1" type="application/octet-stream" length=5/>
<pubDate>Tue, 5 Mar 2024 14:00:00 EST</pubDate><itunes:duration>1:02:03</itunes:duration>
<description>$letters</description></item>
<item><title>PDF</title><enclosure url="b.pdf" type="application/octet-stream"/></item>
<item><title>Two <b>x</b></b> contents</title><media:content url="i.jpg" type="image/jpeg"/>
<media:content url="m.aac" type="audio/aac"/></item>
<item><title>Relative</title><enclosure url="ep1.mp3" type="audio/mpeg"/></item>
</channel></rss>
XML
TZ=UTC "$bin" "$tmp/feed.xml" http://h.test/dir/feed.xml >"$tmp/out.json"
expect "$tmp/out.json" '.podcast.title == "Café &foo;"'
expect "$tmp/out.json" '.episodes | length == 3'
expect "$tmp/out.json" '.episodes[0] | .audioUrl == "http://h.test/dir/a.MP3?x=1" and .mime == "audio/mpeg" and .size == 5'
expect "$tmp/out.json" '.episodes[0] | .published == "2024-03-05T19:00:00Z" and .durationMs == 3723000'
expect "$tmp/out.json" '.episodes[0].description | (length == 4001 and endswith("x…"))'
expect "$tmp/out.json" '.episodes[1] | .audioUrl == "http://h.test/dir/m.aac" and .mime == "audio/aac" and .title == "Two contents"'
expect "$tmp/out.json" '.episodes[2] | .guid == "http://h.test/dir/ep1.mp3" and .audioUrl == .guid'
expect "$tmp/out.json" '.episodes[2] | has("size") == false and has("description") == false and .played == false'

printf '<?xml version="1.0" encoding="windows-1252"?><rss><channel><title>\351t\351</title></channel></rss>' >"$tmp/cp.xml"
"$bin" "$tmp/cp.xml" http://h.test/ >"$tmp/cp.json"
expect "$tmp/cp.json" '.podcast.title == "été"'

printf '<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns="http://purl.org/rss/1.0/"><channel><title>R</title></channel><item><link>http://h.test/a.mp3</link></item></rdf:RDF>' >"$tmp/rdf.xml"
"$bin" "$tmp/rdf.xml" http://h.test/ >"$tmp/rdf.json"
expect "$tmp/rdf.json" '.podcast.title == "R" and (.episodes | length == 0)'

cat >"$tmp/atom.xml" <<XML
<feed xmlns="http://www.w3.org/2005/Atom"><title>A</title><link href="/one"/><link href="/two"/>
<entry><id>e</id><updated>2024-03-05T14:00:00Z</updated>
<link rel="enclosure" type="audio/mpeg" href="e.mp3"/></entry></feed>
XML
"$bin" "$tmp/atom.xml" http://h.test/f >"$tmp/atom.json"
expect "$tmp/atom.json" '.podcast.link == "http://h.test/two"'
expect "$tmp/atom.json" '.episodes[0].published == "2024-03-05T14:00:00Z"'

failure() { # want-text body
  printf '%s' "$2" >"$tmp/bad.xml"
  if "$bin" "$tmp/bad.xml" http://h.test/ >/dev/null 2>"$tmp/err"; then
    echo "FAIL: no failure for $2"
    fail=1
  elif [ "$(cat "$tmp/err")" != "$1" ]; then
    echo "FAIL: [$(cat "$tmp/err")], want [$1]"
    fail=1
  fi
}
failure "flux illisible : encodage inconnu : bogus" '<?xml version="1.0" encoding="bogus"?><rss/>'
failure "ce n'est pas un flux de podcast (RSS ou Atom)" '<html><body/></html>'
exit $fail
