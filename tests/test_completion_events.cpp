// The event-stream reader: line splitting over arbitrary block boundaries and event decoding.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "completion/event_json.h"
#include "completion/event_stream.h"
#include "fake_service.h"

namespace {

using completion::EventStream;

// Collects what one read of a body produced: every decoded piece in order, the kind that ended the
// read (still NeedMore if the body ran out first), and the stream's error text at that point.
struct Read {
    std::vector<std::string> pieces;
    EventStream::Kind end = EventStream::Kind::NeedMore;
    std::string error;
};

// Feeds `body` in blocks of `block` bytes and reads every event as the client does.
Read readInBlocks(const std::string& body, size_t block) {
    EventStream stream;
    Read r;
    // Appending stops once the stream reports an end other than NeedMore, so nothing after Done or
    // a failure is fed. substr clamps the last block: a 10-byte body in blocks of 4 is fed as 4, 4
    // and 2 bytes.
    for (size_t at = 0; at < body.size() && r.end == EventStream::Kind::NeedMore; at += block) {
        stream.Append(std::string_view(body).substr(at, block));
        // Drains every complete event the buffer holds before the next block is appended. A Piece
        // is kept and reading goes on, and NeedMore waits for more bytes. Any other kind is
        // recorded as the end, which the outer loop condition then sees.
        for (;;) {
            EventStream::Kind kind = stream.Next();
            if (kind == EventStream::Kind::Piece) {
                r.pieces.push_back(stream.Piece());
                continue;
            }
            if (kind != EventStream::Kind::NeedMore) {
                r.end = kind;
                r.error = stream.Error();
            }
            break;
        }
    }
    return r;
}

TEST(EventStream, SameEventsWhereverTheBlocksBreak) {
    // Long enough that the reader drops lines it has read several times over.
    std::string body;
    std::vector<std::string> expected;
    // The role-only event decodes to a piece with empty text, so the expected list starts with an
    // empty string.
    body += testsupport::RoleEvent();
    expected.push_back("");
    for (int i = 0; i < 1500; ++i) {
        // Each piece holds non-ASCII characters, a quote and a backslash. The event text therefore
        // has to be JSON-escaped and decoded back to the same bytes, and with one-byte blocks a
        // multi-byte character is split across appends.
        std::string piece = "piece " + std::to_string(i) + " \u00e9\u4e2d \"q\" \\n";
        std::string event = testsupport::ContentEvent(piece);
        if (i % 3 == 0) event.insert(event.size() - 1, "\r");  // some CRLF line ends
        // A comment line followed by an empty line adds no piece; the reader must skip it between
        // events.
        if (i % 50 == 0) event += ": keep-alive\n\n";
        // An event with an empty choices list decodes to no piece, so nothing is pushed to
        // expected for it.
        if (i % 70 == 0) event += testsupport::Event(R"({"id":"","choices":[]})");
        body += event;
        expected.push_back(piece);
    }
    body += testsupport::DoneEvent();
    // This event comes after Done and must never be read, since reading stops at Done.
    body += testsupport::ContentEvent("after done");
    ASSERT_GT(body.size(), 200u * 1024);

    // Block sizes run from single bytes, which split every line end and character, to the whole
    // body in one append. Every size must give the same pieces and end at Done.
    for (size_t block : {size_t(1), size_t(2), size_t(7), size_t(100), size_t(4096), body.size()}) {
        SCOPED_TRACE(block);
        Read r = readInBlocks(body, block);
        EXPECT_EQ(r.end, EventStream::Kind::Done);
        EXPECT_EQ(r.pieces, expected);
    }
}

// The reader fails after 300 non-event lines in a row, and that run is counted again from zero
// after each event.
TEST(EventStream, NonEventLinesInARowAreCountedFromTheLastEvent) {
    auto body = [](int before, int between) {
        std::string s(before, '\n');
        s += "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n";
        s += std::string(between, '\n');
        s += "data: [DONE]\n";
        return s;
    };
    // Here there are 300 empty lines before the event and 300 after it. The event resets the
    // count, so neither run passes the limit and the stream reaches Done. One more line between
    // gives 301, which fails after the piece "a" has been read.
    EXPECT_EQ(readInBlocks(body(300, 300), 64).end, EventStream::Kind::Done);
    Read r = readInBlocks(body(300, 301), 64);
    EXPECT_EQ(r.end, EventStream::Kind::Failed);
    EXPECT_EQ(r.error, "stream has sent too many empty messages");
    EXPECT_EQ(r.pieces, std::vector<std::string>{"a"});
    // 301 lines before the first event fail before any piece is read, so nothing is collected.
    EXPECT_EQ(readInBlocks(body(301, 0), 64).pieces, std::vector<std::string>{});
}

// AtEndOfBody gives an error only when the lines buffered since the last event, each ended by a
// line break, form JSON with a non-null error member. A multi-line object is joined, while a final
// line without a break is left out. Comments, JSON without error and plain events give no error.
TEST(EventStream, ErrorBufferAtTheEndOfTheBody) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> error;
    } cases[] = {
        {"ErrorObjectOverSeveralLines",
         "{\n  \"error\": {\n    \"message\": \"quota\",\n    \"code\": 429\n  }\n}\n",
         "error, quota"},
        {"LastLineWithoutBreakIsNotInTheBuffer", "{\"error\": {\"message\": \"quota\"}}",
         std::nullopt},
        {"CommentsOnly", ": ping\n\n: ping\n", std::nullopt},
        {"JsonWithoutError", "{\"detail\": \"x\"}\n", std::nullopt},
        {"NullError", "{\"error\": null}\n", std::nullopt},
        {"EventsThenNothing", testsupport::ContentEvent("a"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventStream stream;
        stream.Append(c.body);
        // Reads until the first kind that is not a Piece, leaving the buffered non-event lines for
        // AtEndOfBody to inspect.
        while (stream.Next() == EventStream::Kind::Piece) {
        }
        EXPECT_EQ(stream.AtEndOfBody(), c.error);
    }
}

// Each case gives either whether a piece was found and its text, or the start of the expected
// error. Keys match in any letter case, and a later spelling of a key wins. Only the first choice
// is read, and a wrong type in any read member fails the decode.
TEST(DecodeStreamEvent, Cases) {
    struct Case {
        const char* name;
        std::string json;
        bool hasPiece;
        std::string piece;
        std::string errorStart;  // empty: no error
    } cases[] = {
        {"Content",
         R"({"id":"a","object":"chat.completion.chunk","created":1,"model":"m",)"
         R"("choices":[{"index":0,"delta":{"content":"x"},"finish_reason":null}]})",
         true, "x", ""},
        {"KeysInAnyCase", R"({"CHOICES":[{"Delta":{"Content":"x"}}]})", true, "x", ""},
        {"LaterOfTwoSpellingsWins", R"({"choices":[{"delta":{"content":"a","Content":"b"}}]})",
         true, "b", ""},
        {"OnlyTheFirstChoice",
         R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})", true, "a", ""},
        {"RoleOnly", R"({"choices":[{"delta":{"role":"assistant"}}]})", true, "", ""},
        {"NullContent", R"({"choices":[{"delta":{"content":null}}]})", true, "", ""},
        {"UnknownMembersIgnored",
         R"({"usage":{"x":1},"choices":[{"logprobs":null,"delta":{"content":"x"}}]})", true, "x",
         ""},
        {"EmptyChoices", R"({"id":"","choices":[]})", false, "", ""},
        {"NoChoices", R"({"id":"x"})", false, "", ""},
        {"NullEvent", "null", false, "", ""},
        {"NullErrorIsNoError", R"({"error":null,"choices":[{"delta":{"content":"x"}}]})", true, "x",
         ""},
        {"ErrorObject", R"({"error":{"message":"overloaded","type":"server_error"}})", false, "",
         "error, overloaded"},
        {"ErrorText", R"({"error":"overloaded"})", false, "", "error, overloaded"},
        {"ErrorInOtherCase", R"({"Error":{"Message":"m"},"choices":[]})", false, "", "error, m"},
        {"NotJson", "{", false, "", "invalid JSON: expected a member name at byte 1"},
        {"TrailingGarbage", R"({"choices":[]} x)", false, "",
         "invalid JSON: text after the value at byte 15 ('x')"},
        {"NotAnObject", "[1,2]", false, "", "cannot decode the event"},
        {"ChoicesNotAList", R"({"choices":"x"})", false, "", "cannot decode the event"},
        {"ContentNotAText", R"({"choices":[{"delta":{"content":5}}]})", false, "",
         "cannot decode the event"},
        {"CreatedWithFraction", R"({"created":1.5,"choices":[]})", false, "",
         "cannot decode the event"},
        {"IdNotAText", R"({"id":3,"choices":[]})", false, "", "cannot decode the event"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The outputs start as a stale text and true, so a case expecting no piece proves
        // DecodeStreamEvent sets hasPiece to false itself.
        std::string piece = "stale";
        bool hasPiece = true;
        util::Error err = completion::DecodeStreamEvent(c.json, piece, hasPiece);
        if (c.errorStart.empty()) {
            ASSERT_FALSE(err) << *err;
            EXPECT_EQ(hasPiece, c.hasPiece);
            EXPECT_EQ(piece, c.piece);
        } else {
            ASSERT_TRUE(err);
            // Only the start of the message is compared, so it may go on after the given text. In
            // TrailingGarbage the object is 14 bytes long, the space takes byte 14 and the x sits
            // at byte 15.
            EXPECT_TRUE(err->starts_with(c.errorStart)) << *err;
        }
    }
}

// The event reader accepts exactly the texts the program's general JSON reader accepts (numbers
// too large for a double aside: they are valid JSON, and no event member the program reads is
// one), and reads texts to the same strings.
TEST(EventJson, AgreesWithTheGeneralReader) {
    // Each text goes to both readers. Parse returns an error, so acceptance is its falsy result,
    // and both readers must agree on it. Strings that both accept must also decode to the same
    // bytes.
    const std::string texts[] = {
        "null",
        " true ",
        "false",
        "0",
        "-0",
        "01",
        "1.",
        ".5",
        "1.5e+3",
        "1E-2",
        "-",
        "+1",
        "123456789012345678901234567890",
        "\"\"",
        "\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"",
        "\"\\u00e9\\u4e2D\"",
        "\"\\ud83d\\ude00\"",
        "\"\\ud800\"",
        "\"\\udc00\"",
        "\"\\ud800x\"",
        "\"\\ud800\\u0041\"",
        "\"\\u12\"",
        "\"\\x\"",
        "\"tab\there\"",
        "\"\x7f\"",
        "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\"",
        "\"\xc0\x80\"",
        "\"\xed\xa0\x80\"",
        "\"\xf4\x90\x80\x80\"",
        "\"\xe4\xb8\"",
        "\"\xff\"",
        "\"open",
        "[]",
        "[1,]",
        "[1 2]",
        "[[[]]]",
        "{}",
        "{\"a\":1,}",
        "{\"a\" 1}",
        "{a:1}",
        "{\"a\":1}x",
        "{\"a\":1} ",
        "\f1",
        "\v1",
        "1\n",
        "",
        " ",
        "[]]",
        "tru",
        "nulls",
        std::string("\"a\0b\"", 5),

    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(testing::PrintToString(text));
        completion::EventJson json;
        bool ours = !json.Parse(text);
        EXPECT_EQ(ours, nlohmann::json::accept(text));
        if (ours && json.At(json.Root()).type == completion::EventJson::Type::String) {
            EXPECT_EQ(json.Text(json.Root()), nlohmann::json::parse(text).get<std::string>());
        }
    }
    completion::EventJson json;
    // A number too large for a double is still accepted by the event reader.
    EXPECT_FALSE(json.Parse("1e400"));
    // The general reader stops at a NUL byte after the value; a text with one is not JSON.
    EXPECT_TRUE(json.Parse(std::string("[1]\0", 4)));
    // MaxDepth nested arrays are accepted and one level more is refused, so MaxDepth is the
    // deepest nesting allowed.
    std::string deep = std::string(completion::EventJson::MaxDepth, '[') +
                       std::string(completion::EventJson::MaxDepth, ']');
    EXPECT_FALSE(json.Parse(deep));
    EXPECT_TRUE(json.Parse("[" + deep + "]"));
}

TEST(EventJson, MembersAndElementsInOrder) {
    completion::EventJson json;
    // The root object's members come out in text order. Each key is decoded through Text, and each
    // value is compared as its raw source span in At(value).text.
    ASSERT_FALSE(json.Parse(R"({"a":[1,{"b":null},"x"],"c":{},"d":-2})"));
    std::vector<std::string> keys, values;
    json.ForEachMember(json.Root(), [&](uint32_t key, uint32_t value) {
        keys.push_back(json.Text(key));
        values.push_back(std::string(json.At(value).text));
    });
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "c", "d"}));
    EXPECT_EQ(values, (std::vector<std::string>{R"([1,{"b":null},"x"])", "{}", "-2"}));
    std::vector<std::string> elements;
    // The test expects node index 2 to be the array that is the value of "a". Its elements are
    // visited in order, and a string element's raw text is the x without its quotes.
    json.ForEachElement(1 + 1,
                        [&](uint32_t e) { elements.push_back(std::string(json.At(e).text)); });
    EXPECT_EQ(elements, (std::vector<std::string>{"1", R"({"b":null})", "x"}));

    ASSERT_FALSE(
        json.Parse("[9223372036854775807,-9223372036854775808,9223372036854775808,1.0,2e1]"));
    std::vector<std::optional<int64_t>> numbers;
    // Integer gives a value only for integer literals inside int64. Both extremes pass, while
    // 9223372036854775808 is one past INT64_MAX and gives none. 1.0 and 2e1 give none even though
    // their values are whole.
    json.ForEachElement(json.Root(), [&](uint32_t e) { numbers.push_back(json.Integer(e)); });
    EXPECT_EQ(numbers, (std::vector<std::optional<int64_t>>{INT64_MAX, INT64_MIN, std::nullopt,
                                                            std::nullopt, std::nullopt}));
}

}  // namespace
