// --http-events and --cloudevents as pure mappings: requests to events,
// results to responses, CloudEvents in both content modes to the data and
// attributes a handler gets.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "ozo/http.h"
#include "tools/ozo-invoke/cloudevents.h"
#include "tools/ozo-invoke/http_events.h"
#include "tools/ozo-invoke/platform.h"

namespace ozo::invoke {
namespace {

using namespace std::string_literals;

struct Request {
  std::string method = "POST";
  std::string path = "/";
  std::string query;
  std::vector<FieldView> fields;
  std::string body;

  RequestView view() const { return {method, path, query, fields, body}; }
};

TEST(HttpEvents, DescribesTheRequestAsTheLibraryReadsIt) {
  Request request;
  request.method = "PUT";
  request.path = "/items/7";
  request.query = "a=1&b=%20";
  request.fields = {{"Host", "x"}, {"X-Many", "1"}, {"Content-Type", "text/plain"}, {"x-many", "2"}};
  struct Case {
    const char* rule;
    std::string body;
    bool base64;
  };
  for (const Case& c : std::vector<Case>{{"text travels as text", "héllo \"q\"\n", false},
                                         {"bytes that are not UTF-8 travel as base64", "\xff\x00\xfe"s, true},
                                         {"an empty body", "", false}}) {
    SCOPED_TRACE(c.rule);
    request.body = c.body;
    const std::string event = httpEventFromRequest(request.view());
    EXPECT_EQ(event.find(R"("headers":{"host":"x","x-many":"1, 2","content-type":"text/plain"})") != std::string::npos,
              true)
        << event;
    EXPECT_NE(event.find(c.base64 ? R"("isBase64Encoded":true)" : R"("isBase64Encoded":false)"), std::string::npos);
    // The function's side reads back exactly what was sent.
    Result<HttpRequest> parsed = ParseHttpRequest(event);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed->method, "PUT");
    EXPECT_EQ(parsed->path, "/items/7");
    EXPECT_EQ(parsed->query, "a=1&b=%20");
    ASSERT_NE(parsed->Header("X-MANY"), nullptr);
    EXPECT_EQ(*parsed->Header("X-MANY"), "1, 2");
    EXPECT_EQ(parsed->body, c.body);
  }
}

TEST(HttpEvents, MapsADescribedResponseAndTakesAnythingElseAsTheBody) {
  struct Case {
    const char* rule;
    std::string result;
    int status;
    std::vector<OutField> fields;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"a full description", R"({"statusCode":201,"headers":{"location":"/items/8","x-a":"1"},"body":"made"})", 201,
       {{"location", "/items/8"}, {"x-a", "1"}}, "made"},
      {"a base64 body", R"({"statusCode":200,"body":"/wAB","isBase64Encoded":true})", 200, {}, "\xff\x00\x01"s},
      {"a status alone", R"({"statusCode":404})", 404, {}, ""},
      {"an object without statusCode is a body", R"({"sum":6})", 200, {}, R"({"sum":6})"},
      {"a statusCode that is no integer makes no description", R"({"statusCode":"201"})", 200, {},
       R"({"statusCode":"201"})"},
      {"an array is a body", "[1,2]", 200, {}, "[1,2]"},
      {"plain text is a body", "Hello, Ada!", 200, {}, "Hello, Ada!"},
      {"broken JSON before any statusCode is a body", "{oops", 200, {}, "{oops"},
      {"an empty result is an empty body", "", 200, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    Result<MappedResponse> mapped = httpResponseFromResult(c.result);
    ASSERT_TRUE(mapped.ok()) << mapped.error().message();
    EXPECT_EQ(mapped->status, c.status);
    ASSERT_EQ(mapped->fields.size(), c.fields.size());
    for (std::size_t i = 0; i < c.fields.size(); ++i) {
      EXPECT_EQ(mapped->fields[i].name, c.fields[i].name);
      EXPECT_EQ(mapped->fields[i].value, c.fields[i].value);
    }
    EXPECT_EQ(mapped->body, c.body);
  }
}

TEST(HttpEvents, RefusesADescriptionThatCannotBeSent) {
  struct Case {
    const char* rule;
    std::string result;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a status out of range", R"({"statusCode":1000})", "status 1000 is not from 100 to 599"},
      {"a null status", R"({"statusCode":null})", "status 0 is not from 100 to 599"},
      {"broken JSON after the status", R"({"statusCode":200,"body":)", "unexpected end of JSON input"},
      {"a header that is not a string", R"({"statusCode":200,"headers":{"x":1}})", "header x is not a string: 1"},
      {"a name that is not a token", R"({"statusCode":200,"headers":{"a b":"1"}})", "header name \"a b\" is not a token"},
      {"response splitting", R"({"statusCode":200,"headers":{"x":"1\r\nset-cookie: a"}})", "has a control character"},
      {"the server's framing", R"({"statusCode":200,"headers":{"Content-Length":"3"}})",
       "header Content-Length is the server's to set"},
      {"chunked from the function", R"({"statusCode":200,"headers":{"transfer-encoding":"chunked"}})",
       "is the server's to set"},
      {"a body that is not base64", R"({"statusCode":200,"body":"%%%%","isBase64Encoded":true})",
       "the body is not base64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    Result<MappedResponse> mapped = httpResponseFromResult(c.result);
    ASSERT_FALSE(mapped.ok());
    EXPECT_EQ(mapped.error().code(), ErrorCode::kDecode);
    EXPECT_NE(mapped.error().message().find(c.error), std::string::npos) << mapped.error().message();
  }
}

Request binary(std::vector<FieldView> fields, std::string body = "{\"n\":1}") {
  Request request;
  request.fields = std::move(fields);
  request.body = std::move(body);
  return request;
}

Request structured(std::string body, std::string_view type = "application/cloudevents+json; charset=utf-8") {
  Request request;
  request.fields = {{"Content-Type", type}};
  request.body = std::move(body);
  return request;
}

TEST(CloudEvents, TakesTheDataAndAttributesOfBothModes) {
  struct Case {
    const char* rule;
    Request request;
    std::string data;
    std::string attributes;
  };
  const std::vector<Case> cases = {
      {"binary: ce-* headers, the body as data, Content-Type as datacontenttype",
       binary({{"ce-specversion", "1.0"}, {"CE-ID", "1"}, {"ce-source", "/s"}, {"ce-type", "t.made"},
               {"ce-subject", "a%20b%22%E2%82%AC"}, {"ce-myext", "x"}, {"content-type", "application/json"},
               {"x-other", "ignored"}}),
       R"({"n":1})",
       R"({"specversion":"1.0","id":"1","source":"/s","type":"t.made","subject":"a b\"€","myext":"x","datacontenttype":"application/json"})"},
      {"structured: JSON data as its JSON text",
       structured(R"({"specversion":"1.0","id":"2","source":"/s","type":"t","datacontenttype":"application/json","data":{"a":[1,2]},"count":3,"ok":true,"gone":null})"),
       R"({"a":[1,2]})",
       R"({"specversion":"1.0","id":"2","source":"/s","type":"t","datacontenttype":"application/json","count":3,"ok":true})"},
      {"structured: a string under a text type is the text",
       structured(R"({"specversion":"1.0","id":"3","source":"/s","type":"t","datacontenttype":"text/plain","data":"hi \"x\""})"),
       R"(hi "x")", R"({"specversion":"1.0","id":"3","source":"/s","type":"t","datacontenttype":"text/plain"})"},
      {"structured: a string without a type is JSON",
       structured(R"({"specversion":"1.0","id":"4","source":"/s","type":"t","data":"hi"})"), R"("hi")",
       R"({"specversion":"1.0","id":"4","source":"/s","type":"t"})"},
      {"structured: data_base64 that is text is the text",
       structured(R"({"specversion":"1.0","id":"5","source":"/s","type":"t","data_base64":"aGk="})"), "hi",
       R"({"specversion":"1.0","id":"5","source":"/s","type":"t"})"},
      {"structured: bytes that are not text stay base64, and the attributes say so",
       structured(R"({"specversion":"1.0","id":"5","source":"/s","type":"t","data_base64":"/wAB"})"), "/wAB",
       R"({"specversion":"1.0","id":"5","source":"/s","type":"t","datacontentencoding":"base64"})"},
      {"binary: bytes that are not text as base64",
       binary({{"ce-specversion", "1.0"}, {"ce-id", "7"}, {"ce-source", "/s"}, {"ce-type", "t"}}, "\xff\x00\x01"s),
       "/wAB", R"({"specversion":"1.0","id":"7","source":"/s","type":"t","datacontentencoding":"base64"})"},
      {"binary: a '%' that starts no escape is kept",
       binary({{"ce-specversion", "1.0"}, {"ce-id", "50%"}, {"ce-source", "/s%2"}, {"ce-type", "t%zz"}}, ""), "",
       R"({"specversion":"1.0","id":"50%","source":"/s%2","type":"t%zz"})"},
      {"structured: no data", structured(R"({"specversion":"1.0","id":"6","source":"/s","type":"t"})"), "",
       R"({"specversion":"1.0","id":"6","source":"/s","type":"t"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    Result<CloudEvent> event = cloudEventFromRequest(c.request.view());
    ASSERT_TRUE(event.ok()) << event.error().message();
    EXPECT_EQ(event->data, c.data);
    EXPECT_EQ(event->attributes, c.attributes);
  }
}

TEST(CloudEvents, RefusesAnEventThatBreaksTheRulesNamingWhatIsWrong) {
  const std::vector<FieldView> good = {{"ce-specversion", "1.0"}, {"ce-id", "1"}, {"ce-source", "/s"},
                                       {"ce-type", "t"}};
  const auto without = [&good](std::string_view name) {
    std::vector<FieldView> fields;
    for (const FieldView& f : good) {
      if (f.name != name) fields.push_back(f);
    }
    return binary(fields);
  };
  const auto with = [&good](FieldView extra) {
    std::vector<FieldView> fields = good;
    fields.push_back(extra);
    return binary(fields);
  };
  struct Case {
    const char* rule;
    Request request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no CloudEvent at all", binary({}), "the required attribute specversion is missing (header ce-specversion)"},
      {"no id", without("ce-id"), "the required attribute id is missing (header ce-id)"},
      {"no source", without("ce-source"), "the required attribute source is missing (header ce-source)"},
      {"no type", without("ce-type"), "the required attribute type is missing (header ce-type)"},
      {"an empty type", binary({{"ce-specversion", "1.0"}, {"ce-id", "1"}, {"ce-source", "/s"}, {"ce-type", ""}}),
       "the required attribute type is missing"},
      {"another version", binary({{"ce-specversion", "0.3"}, {"ce-id", "1"}, {"ce-source", "/s"}, {"ce-type", "t"}}),
       "specversion \"0.3\" is not \"1.0\""},
      {"an attribute twice", with({"CE-Id", "2"}), "attribute id is given twice"},
      {"a bad attribute name", with({"ce-my_ext", "x"}), "attribute name \"my_ext\" is not lower-case letters and digits"},
      {"an escape to bytes that are not UTF-8", with({"ce-subject", "%FF"}),
       "header ce-subject is not UTF-8 once percent-decoded"},
      {"structured: not JSON", structured("{"), "the structured event is not a JSON object: unexpected end"},
      {"structured: an array", structured("[]"), "is not a JSON object"},
      {"structured: no source", structured(R"({"specversion":"1.0","id":"1","type":"t"})"),
       "the required attribute source is missing (member \"source\")"},
      {"structured: an id that is a number", structured(R"({"specversion":"1.0","id":7,"source":"/s","type":"t"})"),
       "attribute id is not a string: 7"},
      {"structured: an object attribute",
       structured(R"({"specversion":"1.0","id":"1","source":"/s","type":"t","ext":{}})"),
       "attribute ext is not a string, number or boolean"},
      {"structured: both data members",
       structured(R"({"specversion":"1.0","id":"1","source":"/s","type":"t","data":1,"data_base64":"AA=="})"),
       "both data and data_base64 are given"},
      {"structured: data_base64 not base64",
       structured(R"({"specversion":"1.0","id":"1","source":"/s","type":"t","data_base64":"*"})"),
       "data_base64 is not a base64 string"},
      {"structured: a repeated member",
       structured(R"({"specversion":"1.0","id":"1","id":"2","source":"/s","type":"t"})"), "attribute id is given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    Result<CloudEvent> event = cloudEventFromRequest(c.request.view());
    ASSERT_FALSE(event.ok());
    EXPECT_EQ(event.error().code(), ErrorCode::kDecode);
    EXPECT_NE(event.error().message().find(c.error), std::string::npos) << event.error().message();
  }
}

TEST(CloudEvents, TellsBatchesApartAndMakesAReplyEvent) {
  EXPECT_TRUE(isCloudEventBatch(structured("[]", "Application/CloudEvents-Batch+JSON").view()));
  EXPECT_FALSE(isCloudEventBatch(structured("{}").view()));
  const std::vector<OutField> reply = cloudEventReplyFields("dev.ozo.done", "/fn", "id 1%", "application/json");
  ASSERT_EQ(reply.size(), 5u);
  EXPECT_EQ(reply[0].name + ": " + reply[0].value, "ce-specversion: 1.0");
  EXPECT_EQ(reply[1].name + ": " + reply[1].value, "ce-id: id%201%25");
  EXPECT_EQ(reply[2].name + ": " + reply[2].value, "ce-source: /fn");
  EXPECT_EQ(reply[3].name + ": " + reply[3].value, "ce-type: dev.ozo.done");
  EXPECT_EQ(reply[4].name + ": " + reply[4].value, "content-type: application/json");
}

Options serving(bool httpEvents, bool cloudEvents) {
  Options options;
  options.serve = true;
  options.httpEvents = httpEvents;
  options.cloudEvents = cloudEvents;
  return options;
}

TEST(Platform, AnswersHealthReadinessAndPreflightItself) {
  Options cors = serving(true, false);
  cors.corsOrigin = "https://app.example";
  struct Case {
    const char* rule;
    Options options;
    Request request;
    bool ready;
    int status;  // 0: for the function
  };
  const auto get = [](std::string method, std::string path, std::vector<FieldView> fields = {}) {
    Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.fields = std::move(fields);
    return request;
  };
  const std::vector<Case> cases = {
      {"alive", serving(false, false), get("GET", "/healthz"), true, 200},
      {"alive while stopping", serving(false, false), get("HEAD", "/healthz"), false, 200},
      {"ready", serving(false, false), get("GET", "/readyz"), true, 200},
      {"not ready while stopping", serving(false, false), get("GET", "/readyz"), false, 503},
      {"a POST to /healthz is the function's", serving(true, false), get("POST", "/healthz"), true, 0},
      {"a query-less path only", serving(true, false), get("GET", "/healthz/x"), true, 0},
      {"a preflight", cors, get("OPTIONS", "/items", {{"Access-Control-Request-Method", "PUT"}}), true, 204},
      {"OPTIONS without a request method is no preflight", cors, get("OPTIONS", "/items"), true, 0},
      {"no preflight without --cors", serving(true, false),
       get("OPTIONS", "/items", {{"Access-Control-Request-Method", "PUT"}}), true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    const std::optional<MappedResponse> answer = answerItself(c.options, c.request.view(), c.ready);
    EXPECT_EQ(answer ? answer->status : 0, c.status);
  }
  const std::optional<MappedResponse> preflight =
      answerItself(cors, get("OPTIONS", "/", {{"access-control-request-method", "PUT"},
                                              {"access-control-request-headers", "content-type, x-a"}})
                             .view(),
                   true);
  ASSERT_TRUE(preflight.has_value());
  ASSERT_EQ(preflight->fields.size(), 3u);
  EXPECT_EQ(preflight->fields[1].value, "content-type, x-a");
  const std::vector<OutField> fields = corsFields(cors);
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].name + ": " + fields[0].value, "Access-Control-Allow-Origin: https://app.example");
  EXPECT_EQ(fields[2].name + ": " + fields[2].value, "Vary: Origin");
  EXPECT_TRUE(corsFields(serving(false, false)).empty());
}

TEST(Platform, ChoosesTheMappingByOptionsAndRequest) {
  const Request event = binary({{"ce-specversion", "1.0"}, {"ce-id", "1"}, {"ce-source", "/s"}, {"ce-type", "t"}});
  Request page;
  page.method = "GET";
  page.path = "/items";
  struct Case {
    const char* rule;
    Options options;
    Request request;
    int refusal;  // 0: invoked
    bool cloudEvent;
    std::string eventStart;
  };
  const std::vector<Case> cases = {
      {"plain: the body", serving(false, false), event, 0, false, R"({"n":1})"},
      {"HTTP events: the description", serving(true, false), event, 0, false, R"({"method":"POST")"},
      {"CloudEvents: the data", serving(false, true), event, 0, true, R"({"n":1})"},
      {"CloudEvents: anything else is refused", serving(false, true), page, 400, false, ""},
      {"both: a CloudEvent is one", serving(true, true), event, 0, true, R"({"n":1})"},
      {"both: anything else is an HTTP event", serving(true, true), page, 0, false, R"({"method":"GET")"},
      {"a batch", serving(false, true), structured("[]", "application/cloudevents-batch+json"), 415, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    const auto made = invocationFor(c.options, c.request.view());
    if (c.refusal != 0) {
      ASSERT_TRUE(std::holds_alternative<Refusal>(made));
      EXPECT_EQ(std::get<Refusal>(made).status, c.refusal);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Invocation>(made)) << std::get<Refusal>(made).message;
    const Invocation& invocation = std::get<Invocation>(made);
    EXPECT_EQ(invocation.cloudEvent, c.cloudEvent);
    EXPECT_EQ(invocation.clientContext.has_value(), c.cloudEvent);
    EXPECT_EQ(invocation.event.rfind(c.eventStart, 0), 0u) << invocation.event;
  }
  EXPECT_FALSE(methodIsServed(serving(false, false), "GET"));
  EXPECT_TRUE(methodIsServed(serving(false, true), "DELETE"));
}

TEST(Platform, AnswersAResultAsTheModeSays) {
  Options typed = serving(false, false);
  typed.contentType = "application/json";
  Options reply = serving(false, true);
  reply.replyType = "dev.ozo.done";
  Options described = serving(true, false);
  described.contentType = "text/plain";
  struct Case {
    const char* rule;
    Options options;
    bool cloudEvent;
    std::string result;
    int status;
    std::vector<std::string> fields;  // "name: value"
    std::string body;
  };
  const std::vector<Case> cases = {
      {"plain: the result", serving(false, false), false, "42", 200, {}, "42"},
      {"plain with a type", typed, false, "{}", 200, {"Content-Type: application/json"}, "{}"},
      {"no type on an empty body", typed, false, "", 200, {}, ""},
      {"a CloudEvent is accepted", serving(false, true), true, "ignored", 202, {}, ""},
      {"a CloudEvent's reply",
       reply,
       true,
       R"({"ok":1})",
       200,
       {"ce-specversion: 1.0", "ce-id: r-1", "ce-source: /ozo/fn", "ce-type: dev.ozo.done",
        "content-type: application/json"},
       R"({"ok":1})"},
      {"a described response keeps its own type", described, false,
       R"({"statusCode":201,"headers":{"content-type":"image/png"},"body":"x"})", 201, {"content-type: image/png"}, "x"},
      {"a described response gets --content-type", described, false, R"({"statusCode":404,"body":"no"})", 404,
       {"Content-Type: text/plain"}, "no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    Invocation invocation;
    invocation.cloudEvent = c.cloudEvent;
    Result<MappedResponse> answer = answerForResult(c.options, invocation, c.result, "r-1", "fn");
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ(answer->status, c.status);
    std::vector<std::string> fields;
    for (const OutField& field : answer->fields) fields.push_back(field.name + ": " + field.value);
    EXPECT_EQ(fields, c.fields);
    EXPECT_EQ(answer->body, c.body);
  }
  Invocation plain;
  EXPECT_FALSE(answerForResult(described, plain, R"({"statusCode":99})", "", "fn").ok());
}

}  // namespace
}  // namespace ozo::invoke
