/*
 * Runs tables of JSON texts through the reading of a manager's request, with no socket or server
 * involved. Decoding finds the members, keeps the port as raw JSON and records a fault when the
 * payload is no object. Turning that JSON into a port text is a separate step, and so is deciding
 * whether an add request has what it needs. A port value can therefore pass decoding and the fault
 * check and still name no port.
 */
#include "ostrel-server/manage/manager_request.h"

#include <gtest/gtest.h>

using json = nlohmann::json;

TEST(ParsePortNum, NumbersTextsAndOtherKinds) {
  struct Case {
    const char* value;  // the JSON value of "server_port"
    // An empty string marks a value that gives no port; no successful case produces an empty text.
    const char* port;
  };
  // Numbers lose their fraction towards zero, so -8388.9 gives "-8388" and -0.5 gives "0". Texts
  // must be whole integers and come back normalised: "0080" becomes "80" and "+80" becomes "80".
  const Case cases[] = {
      {"8388", "8388"},
      {"8388.9", "8388"},
      {"-8388.9", "-8388"},
      {"-1", "-1"},
      {"0", "0"},  // the number 0 is a port text...
      {"-0.5", "0"},
      {"1e3", "1000"},
      {"70000", "70000"},  // no range check
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", ""},  // beyond 64 bits: no port
      {"1e19", ""},
      {"\"0\"", ""},  // ...the text 0 is none
      {"\"+0\"", ""},
      {"\"-0\"", ""},
      {"\"000\"", ""},
      {"\"8388\"", "8388"},
      {"\"08388\"", "8388"},
      {"\"0080\"", "80"},
      {"\"+80\"", "80"},
      {"\"-80\"", "-80"},
      {"\"9223372036854775807\"", "9223372036854775807"},
      {"\"-9223372036854775808\"", "-9223372036854775808"},
      {"\"9223372036854775808\"", ""},
      {"\"99999999999999999999999\"", ""},
      {"\"abc\"", ""},
      {"\"\"", ""},
      {"\"+\"", ""},
      {"\" 80\"", ""},
      {"\"80 \"", ""},
      {"\"8.5\"", ""},
      {"\"++1\"", ""},
      {"true", ""},
      {"false", ""},
      {"{}", ""},
      {"[8388]", ""},
  };
  for (const Case& c : cases) {
    // The JSON library stores 9223372036854775808 as an unsigned integer but 1e19 as a
    // floating-point number, so the two overflow cases arrive as different kinds.
    const ostrel::Result<std::string> port = parsePortNum(json::parse(c.value));
    if (*c.port == '\0') EXPECT_FALSE(port.has_value()) << c.value;
    else EXPECT_EQ(port.value_or("(none)"), c.port) << c.value;
  }
}

TEST(DecodeManagerRequest, KeyMatchingRules) {
  struct Case {
    const char* payload;
    std::optional<const char*> port;  // "server_port" as JSON, or absent
    const char* password;
  };
  // A later null acts differently on the two members: it clears a port already read but leaves the
  // password "a" standing. The literal with U+017F is split because the e after \xBF would
  // otherwise be read as one more hex digit.
  const Case cases[] = {
      {R"({"server_port":8388,"password":"pw"})", "8388", "pw"},
      {R"({"SERVER_PORT":8388,"PASSWORD":"pw"})", "8388", "pw"},
      {R"({"Server_Port":"08388","Password":"pw"})", "\"08388\"", "pw"},
      {"{\"\xC5\xBF"
       "erver_port\":1}",
       "1", ""},  // U+017F folds onto s
      {R"({"serverport":1,"pass":"x"})", std::nullopt, ""},  // other names are ignored
      {R"({"server_port":1,"server_port":2})", "2", ""},     // the later one wins
      {R"({"server_port":1,"SERVER_PORT":2})", "2", ""},
      {R"({"SERVER_PORT":2,"server_port":1})", "1", ""},  // in the order written
      {R"({"server_port":1,"server_port":null})", std::nullopt, ""},
      {R"({"server_port":{"a":[1]},"password":"pw"})", R"({"a":[1]})", "pw"},
      {R"({"password":5})", std::nullopt, ""},  // a member of the wrong kind is skipped
      {R"({"password":"a","password":5})", std::nullopt, "a"},
      {R"({"password":"a","password":null})", std::nullopt, "a"},
      {R"({"password":"a","PASSWORD":"b"})", std::nullopt, "b"},
      {R"({"x":{"server_port":1,"password":"p"}})", std::nullopt, ""},  // nested: not ours
      {"null", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    ManagerRequest req = decodeManagerRequest(c.payload);
    // Holds for the payload null too, which counts as a request without members rather than as a
    // non-object.
    EXPECT_EQ(req.fault, ManagerRequest::Fault::None) << c.payload;
    // Must end the test on a mismatch, since the port is dereferenced next.
    ASSERT_EQ(req.serverPort.has_value(), c.port.has_value()) << c.payload;
    if (c.port) {
      // Compared as JSON values, so the text "08388" has to stay a text and not become the number
      // 8388.
      EXPECT_EQ(*req.serverPort, json::parse(*c.port)) << c.payload;
    }
    EXPECT_EQ(req.password, c.password) << c.payload;
  }
}

TEST(DecodeManagerRequest, NothingFromMalformedOrNonObjectPayloads) {
  struct Case {
    const char* payload;
    ManagerRequest::Fault fault;
  };
  // The broken payloads carry a complete port and password ahead of the error, so a decoder that
  // filled the request while reading would be caught by the empty-member checks.
  const Case cases[] = {
      {"", ManagerRequest::Fault::NotJson},
      {R"({"server_port":8388,"password":"pw")", ManagerRequest::Fault::NotJson},
      {R"({"server_port":8388,"password":"pw"} x)", ManagerRequest::Fault::NotJson},
      {R"({"server_port":8388,"password":"pw"}{})", ManagerRequest::Fault::NotJson},
      {R"([{"server_port":8388,"password":"pw"}])", ManagerRequest::Fault::NotObject},
      {"8388", ManagerRequest::Fault::NotObject},
  };
  for (const Case& c : cases) {
    ManagerRequest req = decodeManagerRequest(c.payload);
    EXPECT_EQ(req.fault, c.fault) << c.payload;
    EXPECT_FALSE(req.serverPort) << c.payload;
    EXPECT_EQ(req.password, "") << c.payload;
  }
}

TEST(AddRequestFault, NamesTheReasonNeverThePayload) {
  // The fault's text, as the "Failed to parse add req: " line shows it.
  auto fault = [](std::string_view payload) {
    const ostrel::Result<void> r = addRequestFault(decodeManagerRequest(payload));
    return r ? std::string("(none)") : r.error().message();
  };
  EXPECT_EQ(fault(""), "not JSON");
  EXPECT_EQ(fault("[1]"), "not a JSON object");
  EXPECT_EQ(fault(R"({"password":"secret"})"), "no port");
  // An empty password counts as a missing one; after decoding, both are the empty string.
  EXPECT_EQ(fault(R"({"server_port":1,"password":""})"), "no password");
  EXPECT_TRUE(addRequestFault(decodeManagerRequest(R"({"server_port":1,"password":"x"})")).has_value());
  // A port value that names no port is not a parse fault (the reply is "err" all the same).
  EXPECT_TRUE(addRequestFault(decodeManagerRequest(R"({"server_port":true,"password":"x"})")).has_value());
}
