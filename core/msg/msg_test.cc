/*
 * Checks messages and the errors that carry them: French rendering, the JSON form, lookup through
 * wrapped errors, and categories. The larger tests run over tables and print the name of a failing
 * row. Two lookups appear side by side: the Is of this namespace searches for a code, sumbra::Is
 * for an error value, and both reach through wrapped causes and error arguments.
 */
#include "core/msg/msg.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/msg/error.h"
#include "core/msg/msg_json.h"

namespace sumbra::msg {
namespace {

struct RenderCase {
  const char* name;
  Msg m;
  std::string want;
};

// A plain placeholder takes the next argument and a numbered one leaves that counter alone, so
// "%1$@ et %@" with a and b gives "a et a". A position with no argument renders as nothing:
// "[%3$@]" with one argument gives "[]". An integer prints by its own kind, whichever placeholder
// names it.
TEST(MsgTest, Rendering) {
  // The first integer argument picks the plural form: 0 and 1 take the first template, 2 and -1
  // the second. With no integer at all the second is used.
  const RenderCase cases[] = {
      {"plural one", Plural("n", "%lld fichier", "%lld fichiers", 1), "1 fichier"},
      {"plural zero", Plural("n", "%lld fichier", "%lld fichiers", 0), "0 fichier"},
      {"plural two", Plural("n", "%lld fichier", "%lld fichiers", 2), "2 fichiers"},
      {"plural negative", Plural("n", "%lld fichier", "%lld fichiers", -1), "-1 fichiers"},
      {"plural picks first integer", Plural("n", "%@ : %lld", "%@ : %lld s", "a", 1), "a : 1"},
      {"plural without integer", Plural("n", "un", "plusieurs", "a"), "plusieurs"},
      {"numbered", Make("x", "%2$@ puis %1$@", "a", "b"), "b puis a"},
      {"missing argument", Make("x", "%@ %@", "a"), "a "},
      {"numbered keeps counter", Make("x", "%1$@ et %@", "a", "b"), "a et a"},
      {"percent", Make("x", "100 %%"), "100 %"},
      {"numbered percent consumes nothing", Make("x", "%1$% %@", "a"), "% a"},
      {"empty text renders code", Make("core.x", ""), "core.x"},
      {"text with empty French", Make("text", "", "arg"), "arg"},
      {"integer by its kind", Make("x", "%@/%lld", int64_t{5}, "t"), "5/t"},
      {"position zero", Make("x", "[%0$@]", "a"), "[]"},
      {"position beyond", Make("x", "[%3$@]", "a"), "[]"},
      {"unsigned bit for bit", Make("x", "%lld", uint64_t{18446744073709551615u}), "-1"},
      {"small signed as text", Make("x", "%@", int8_t{-3}), "-3"},
      {"bool as text", Make("x", "%@", true), "true"},
      {"float as text", Make("x", "%@ %@ %@", 1.5, 1e21, 0.00001), "1.5 1e+21 1e-05"},
      {"nested", Make("x", "<%@>", Make("y", "%lld ans", 3)), "<3 ans>"},
      {"lone percent", Make("x", "50% de %@", "a"), "50% de a"},
      {"digits without dollar", Make("x", "%12@", "a"), "%12@"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.m.French(), c.want) << c.name;
}

TEST(MsgTest, JoinAndCapitalize) {
  // The doubled percent of a part collapses once, to a single sign in the joined text.
  Msg j = Join({Make("a", "a %%"), Make("b", "b")});
  EXPECT_EQ(j.French(), "a %, b");
  // The parts travel as nested messages; neither the separator nor the French texts are in the
  // JSON.
  EXPECT_EQ(j.MarshalJSON(), R"({"code":"list","args":[{"code":"a"},{"code":"b"}]})");
  EXPECT_EQ(Join({}).French(), "list");
  EXPECT_EQ(NewList({Make("a", "x"), Make("b", "y")}).Text(), "x ; y");
  // The accented first letter takes two bytes in UTF-8, so changing a single ASCII byte would not
  // be enough.
  EXPECT_EQ(Capitalize(Make("x", "élément")).French(), "Élément");
  EXPECT_EQ(Capitalize(Make("x", "100 %%")).French(), "100 %");
  // An empty text stays empty here, although a message without a template otherwise renders as its
  // code, which would be "capitalized".
  EXPECT_EQ(Capitalize(Raw("")).French(), "");
  EXPECT_EQ(Capitalize(Raw("")).Code(), "capitalized");
}

TEST(MsgTest, JSON) {
  EXPECT_EQ(Make("auth.badLogin", "x").MarshalJSON(), R"({"code":"auth.badLogin"})");
  Error err;
  Msg m = Msg::UnmarshalJSON(
      R"({"code":"c","args":["t",3,{"code":"n","args":[1]},true,null,1.5,[1]]})", &err);
  ASSERT_FALSE(err);
  // Of the seven elements, true, 1.5 and [1] are dropped and null becomes an empty text, which
  // leaves four.
  ASSERT_EQ(m.Args().size(), 4u);
  EXPECT_EQ(m.Args()[0].Text(), "t");
  EXPECT_EQ(m.Args()[1].Int(), 3);
  EXPECT_EQ(m.Args()[2].Nested().Code(), "n");
  EXPECT_EQ(m.Args()[3].Text(), "");
  // The JSON carries no template, so the code is what gets rendered.
  EXPECT_EQ(m.French(), "c");
  // The code "text" is the exception: without a template it renders its argument.
  Msg t = Msg::UnmarshalJSON(R"({"code":"text","args":["disque plein"]})", &err);
  EXPECT_EQ(t.French(), "disque plein");
  // Well-formed JSON that is not an object fails just as broken JSON does.
  Msg::UnmarshalJSON("[1]", &err);
  EXPECT_TRUE(err);
  Msg::UnmarshalJSON("{", &err);
  EXPECT_TRUE(err);
}

// The text and its message side by side, after what the answer already holds.
TEST(MsgTest, PutText) {
  using json = nlohmann::ordered_json;
  const Msg full = Make("disk.full", "disque plein : %@", "/a");
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below cannot capture; the message reaches them as a
    // parameter.
    void (*put)(json&, const Msg&);
    std::string want;
  };
  const Case cases[] = {
      {"text", [](json& j, const Msg& m) { PutText(j, "error", m.French(), m); },
       R"({"id":1,"error":"disque plein : /a","errorMsg":{"code":"disk.full","args":["/a"]}})"},
      {"optional, present",
       [](json& j, const Msg& m) { PutText(j, "title", "T", std::optional<Msg>(m)); },
       R"({"id":1,"title":"T","titleMsg":{"code":"disk.full","args":["/a"]}})"},
      {"optional, absent", [](json& j, const Msg&) { PutText(j, "title", "T", std::nullopt); },
       R"({"id":1,"title":"T"})"},
      {"list",
       [](json& j, const Msg& m) {
         // Raw gives a message with the code "text" and the string as its argument, as the second
         // expected entry shows.
         PutTexts(j, "reasons", {"a", "b"}, {m, Raw("b")});
       },
       R"({"id":1,"reasons":["a","b"],"reasonsMsg":[{"code":"disk.full","args":["/a"]},)"
       R"({"code":"text","args":["b"]}]})"},
      {"empty list", [](json& j, const Msg&) { PutTexts(j, "errors", {}, {}); },
       R"({"id":1,"errors":[],"errorsMsg":[]})"},
  };
  for (const Case& c : cases) {
    // The ordered type keeps insertion order, so comparing the dumps also checks that the new keys
    // come after "id".
    json j = {{"id", 1}};
    c.put(j, full);
    EXPECT_EQ(j.dump(), c.want) << c.name;
  }
}

TEST(ErrorTest, OfIsAndWrap) {
  Error plain = Error::Plain("disque plein");
  Msg of = Of(plain);
  EXPECT_EQ(of.Code(), "text");
  EXPECT_EQ(of.French(), "disque plein");
  // An empty error still gives a "text" message; OfPtr is the call that tells it apart, by
  // returning null.
  EXPECT_EQ(Of(Error()).Code(), "text");

  // The new text replaces the old one on display, while the cause stays reachable for both
  // lookups.
  Error wrapped = Wrap(plain, "core.x", "échec");
  EXPECT_EQ(Of(wrapped).Code(), "core.x");
  EXPECT_EQ(wrapped.Text(), "échec");
  EXPECT_TRUE(Is(wrapped, "core.x"));
  EXPECT_TRUE(sumbra::Is(wrapped, plain));

  Error inner = New("deep.one", "profond");
  // An error given as an argument also counts as a cause, so "deep.one" is found two levels down.
  Error two = New("outer", "%@", New("middle", "%@", inner));
  EXPECT_TRUE(Is(two, "deep.one"));
  EXPECT_TRUE(sumbra::Is(two, inner));
  EXPECT_FALSE(Is(two, "other"));

  Error with_arg = New("x.y", "échec : %@", plain);
  EXPECT_EQ(with_arg.Text(), "échec : disque plein");
  ASSERT_EQ(Of(with_arg).Args().size(), 1u);
  // A plain error passed as an argument turns into a nested message with the code "text".
  EXPECT_EQ(Of(with_arg).Args()[0].Nested().Code(), "text");
  EXPECT_TRUE(sumbra::Is(with_arg, plain));

  // A message error inside a plain wrapping error renders by the plain text.
  Error outer = Error::Wrapping("ouverture : " + inner.Text(), inner);
  EXPECT_EQ(Of(outer).Code(), "text");
  EXPECT_EQ(Of(outer).French(), "ouverture : profond");
  EXPECT_TRUE(Is(outer, "deep.one"));

  // Of returns the message that the error offers, not a "text" message made from "fault".
  Error offering = Error::Offering("fault", Make("upnp.fault", "refus"));
  EXPECT_EQ(Of(offering).Code(), "upnp.fault");

  Error colon = Colon("/a/b", NotFound());
  EXPECT_EQ(colon.Text(), "/a/b : introuvable");
  EXPECT_TRUE(sumbra::Is(colon, NotFound()));
  EXPECT_TRUE(Is(colon, "notFound"));

  // Adding an offset breaks neither the match with the sentinel nor the code.
  Error at = NotFound().At(42);
  EXPECT_EQ(at.Offset(), 42);
  EXPECT_TRUE(sumbra::Is(at, NotFound()));
  EXPECT_EQ(Of(at).Code(), "notFound");
}

// An error's own category comes first, then the first one found among its causes, depth first, and
// kInternal when there is none. In the last row Colon("/a", invalid) is searched to its end before
// NotFound() is looked at, so the result is kInvalid.
TEST(ErrorTest, CategoryKeptThroughWrapping) {
  Error invalid = New("x.bad", "mauvais").As(ErrorCategory::kInvalid);
  struct Case {
    const char* name;
    Error err;
    ErrorCategory want;
  };
  const Case cases[] = {
      {"plain", Error::Plain("disque plein"), ErrorCategory::kInternal},
      {"system", Error::Sys("open", "/a", 2), ErrorCategory::kInternal},
      {"not found", NotFound(), ErrorCategory::kNotFound},
      {"wrapped by a message", Wrap(NotFound(), "x.gone", "parti"), ErrorCategory::kNotFound},
      {"an argument of a message", Colon("/a", invalid), ErrorCategory::kInvalid},
      {"wrapped by a plain error", Error::Wrapping("lecture : mauvais", invalid),
       ErrorCategory::kInvalid},
      {"at an offset", invalid.At(7), ErrorCategory::kInvalid},
      // A category of its own wins over the one of its cause.
      {"own over wrapped", Colon("/a", NotFound()).As(ErrorCategory::kConflict),
       ErrorCategory::kConflict},
      {"first wrapped, depth first", New("x.two", "%@ %@", Colon("/a", invalid), NotFound()),
       ErrorCategory::kInvalid},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.Category(), c.want) << c.name;
  // As makes a new value: the sentinel it came from keeps its identity.
  Error made = New("x.y", "z");
  // The typed error keeps the text and the code, but no longer counts as the same error as the one
  // it was made from.
  Error typed = made.As(ErrorCategory::kForbidden);
  EXPECT_FALSE(typed.SameAs(made));
  EXPECT_EQ(made.Category(), ErrorCategory::kInternal);
  EXPECT_EQ(typed.Text(), "z");
  EXPECT_EQ(Of(typed).Code(), "x.y");
  EXPECT_EQ(Error().Category(), ErrorCategory::kInternal);
}

TEST(ErrorTest, PluralError) {
  Error e = NewPlural("auth.shortPassword", "mot de passe trop court (%lld caractère au moins)",
                      "mot de passe trop court (%lld caractères au moins)", 8);
  // 8 is above 1, so the second template is used and the number is filled in.
  EXPECT_EQ(e.Text(), "mot de passe trop court (8 caractères au moins)");
  EXPECT_EQ(OfPtr(Error()), nullptr);
  ASSERT_NE(OfPtr(e), nullptr);
}

}  // namespace
}  // namespace sumbra::msg
