# Makes the CUE sheets of the cue tests into $out: one
# three-track sheet in each encoding that ripping programs write (UTF-8 with
# and without a byte-order mark, UTF-16 little-endian with one, Windows-1252,
# Shift JIS, GBK), each converted with iconv from the same UTF-8 text.
# Run by tests/support/make-fixtures.sh.
# sheet NAME ALBUM PERFORMER TITLE1 TITLE2 TITLE3: a UTF-8 sheet on stdout.
sheet() {
  printf 'REM GENRE "%s"\r\nREM DATE 1998\r\n' "$1"
  printf 'PERFORMER "%s"\r\nTITLE "%s"\r\nFILE "album.flac" WAVE\r\n' "$3" "$2"
  n=1
  for t in "$4" "$5" "$6"; do
    printf '  TRACK 0%d AUDIO\r\n    TITLE "%s"\r\n' "$n" "$t"
    case $n in
      1) printf '    INDEX 01 00:00:00\r\n' ;;
      2) printf '    INDEX 00 00:59:70\r\n    INDEX 01 01:00:00\r\n' ;;
      3) printf '    INDEX 01 02:30:37\r\n' ;;
    esac
    n=$((n + 1))
  done
}

sheet "Chanson française" "Été indien" "Zoé Bérard" "À la claire fontaine" "Ça plane" "Noël à Cœur" >french.utf8.cue
sheet "J-Pop" "日本の歌" "山田花子" "桜坂" "東京音頭" "夜空" >japanese.utf8.cue
# Kana only, and kana with kanji: Windows-1252 reads either without a run of
# Latin-1 letters.
sheet "アニメ" "さくら" "やまだはなこ" "ひこうきぐも" "カタカナ" "ありがとう" >kana.utf8.cue
sheet "J-Pop" "日本のうた" "山田はなこ" "桜のころ" "夜空のむこう" "ありがとう東京" >mixed.utf8.cue
sheet "流行" "月亮代表我的心" "邓丽君" "甜蜜蜜" "小城故事" "我只在乎你" >chinese.utf8.cue
# Traditional characters lie outside GB2312, in the rows GBK added.
sheet "國語" "償還" "鄧麗君" "漫步人生路" "往事只能回味" "愛的代價" >traditional.utf8.cue

{ printf '\357\273\277'; cat french.utf8.cue; } >french.utf8-bom.cue
iconv -f UTF-8 -t CP1252 french.utf8.cue >french.cp1252.cue
{ printf '\377\376'; iconv -f UTF-8 -t UTF-16LE french.utf8.cue; } >french.utf16le-bom.cue
{ printf '\376\377'; iconv -f UTF-8 -t UTF-16BE japanese.utf8.cue; } >japanese.utf16be-bom.cue
iconv -f UTF-8 -t SHIFT_JIS japanese.utf8.cue >japanese.sjis.cue
iconv -f UTF-8 -t SHIFT_JIS kana.utf8.cue >kana.sjis.cue
iconv -f UTF-8 -t SHIFT_JIS mixed.utf8.cue >mixed.sjis.cue
iconv -f UTF-8 -t GBK chinese.utf8.cue >chinese.gbk.cue
iconv -f UTF-8 -t GBK traditional.utf8.cue >traditional.gbk.cue
