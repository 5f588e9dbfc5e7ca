// The invoice handler in-process, with ozo's test helper: the responses are
// the ones the runtime would send.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ozo/testing.h>

#include "invoice.h"

namespace {

// Goes through the registered name, so parsing, pricing and encoding run together as one handler
// call; every field but the event keeps its default.
ozo::InvokeResponse invoke(std::string event) {
  ozo::TestInvocation invocation;
  invocation.event = std::move(event);
  return ozo::InvokeNamedForTest("invoice", invocation);
}

TEST(Invoice, PricesTheOrder) {
  struct Case {
    // Shown by SCOPED_TRACE when a case fails; it plays no part in the check.
    const char* rule;
    const char* event;
    const char* invoice;
  };
  // In the second case the subtotal is 999 + 3 x 1 = 1002 cents. Price takes 1002 / 100 * 15 = 150
  // and adds 2 * 15 / 100 = 0, so the discount is 150 rather than 150.3, and the total 852. The
  // third case sits on two accepted bounds, quantity 1,000,000 and unitCents 0; the last on
  // unitCents 100,000,000 and discountPercent 100.
  for (const Case& c : std::vector<Case>{
           {"one line, no discount",
            R"({"customer":"Ada","items":[{"sku":"tea","quantity":2,"unitCents":350}]})",
            R"({"customer":"Ada","lines":1,"subtotalCents":700,"discountCents":0,"totalCents":700})"},
           {"lines add up; the discount is rounded down to a cent",
            R"({"customer":"Bo","discountPercent":15,"items":[
                 {"sku":"a","quantity":1,"unitCents":999},{"sku":"b","quantity":3,"unitCents":1}]})",
            R"({"customer":"Bo","lines":2,"subtotalCents":1002,"discountCents":150,"totalCents":852})"},
           {"members in any order, unknown ones ignored, text kept as UTF-8",
            R"({"items":[{"unitCents":0,"quantity":1000000,"sku":"x","note":"free"}],"customer":"Zoë"})",
            R"({"customer":"Zoë","lines":1,"subtotalCents":0,"discountCents":0,"totalCents":0})"},
           {"a full discount",
            R"({"customer":"C","discountPercent":100,"items":[{"sku":"s","quantity":1,"unitCents":100000000}]})",
            R"({"customer":"C","lines":1,"subtotalCents":100000000,"discountCents":100000000,"totalCents":0})"},
       }) {
    SCOPED_TRACE(c.rule);
    const ozo::InvokeResponse response = invoke(c.event);
    EXPECT_TRUE(response.Success) << response.FuncError;
    // Compared as text, so the order of the members and the absence of spaces count too.
    EXPECT_EQ(response.FuncResult, c.invoice);
  }
}

// Bad input is the caller's mistake: a returned error that says what and
// where, never an exception (which the runtime answers with a stack dump).
TEST(Invoice, BadEventsFailWithAMessageThatSaysWhereAndWhat) {
  struct Case {
    const char* event;
    const char* error;
  };
  // For syntax errors, missing keys and wrong types the text after the prefix is nlohmann's own,
  // so a change of library can alter it; the integer, range and empty-list messages are written in
  // invoice.cc. The order of reading decides which error is reported: {"items":[]} complains of
  // the missing customer, which is read before items. 18446744073709551615 is 2^64-1, which the
  // parser holds unsigned; it is refused before it could turn into -1. An error about the event's
  // top level has no pointer to show.
  for (const Case& c : std::vector<Case>{
           {"", "bad event: parse error at line 1, column 1: syntax error while parsing value - "
                "unexpected end of input; expected '[', '{', or a literal"},
           {R"({"customer":"Ada",})",
            "bad event: parse error at line 1, column 19: syntax error while parsing object key - "
            "unexpected '}'; expected string literal"},
           {"[]", "bad event: cannot use at() with array"},
           {R"({"items":[]})", "bad event: key 'customer' not found"},
           {R"({"customer":7,"items":[]})",
            "bad event: (/customer) type must be string, but is number"},
           {R"({"customer":"A","items":{}})",
            "bad event: (/items) type must be array, but is object"},
           {R"({"customer":"A","items":[]})", "bad event: (/items) must not be empty"},
           {R"({"customer":"A","items":[{"sku":"t","unitCents":1}]})",
            "bad event: (/items/0) key 'quantity' not found"},
           {R"({"customer":"A","items":[{"sku":"t","quantity":"2","unitCents":1}]})",
            "bad event: (/items/0/quantity) must be an integer, but is string"},
           {R"({"customer":"A","items":[{"sku":"t","quantity":1.5,"unitCents":1}]})",
            "bad event: (/items/0/quantity) must be an integer, but is number"},
           {R"({"customer":"A","items":[{"sku":"t","quantity":0,"unitCents":1}]})",
            "bad event: (/items/0/quantity) must be from 1 to 1000000"},
           {R"({"customer":"A","items":[{"sku":"t","quantity":1,"unitCents":18446744073709551615}]})",
            "bad event: (/items/0/unitCents) must be from 0 to 100000000"},
           {R"({"customer":"A","items":[{"sku":"t","quantity":1,"unitCents":-1}]})",
            "bad event: (/items/0/unitCents) must be from 0 to 100000000"},
           {R"({"customer":"A","discountPercent":101,"items":[{"sku":"t","quantity":1,"unitCents":1}]})",
            "bad event: (/discountPercent) must be from 0 to 100"},
       }) {
    SCOPED_TRACE(c.event);
    const ozo::InvokeResponse response = invoke(c.event);
    EXPECT_FALSE(response.Success);
    // The handler writes to its output only after both ParseOrder and Price have succeeded, so a
    // failed event leaves no partial invoice.
    EXPECT_EQ(response.FuncResult, "");
    EXPECT_EQ(response.FuncError, c.error);
  }
}

TEST(Invoice, ASubtotalBeyond64BitsIsAnError) {
  // 1,000,000 x 100,000,000 cents a line: 92,233 lines fit under 2^63, one more does not.
  json_invoice::Order order;
  order.customer = "big";
  // Calls Price directly on a built Order, with no JSON involved. Quantity and unitCents are the
  // largest that parsing admits, and their product, 10^14, is far below 2^63, so what overflows
  // after one more item is the running subtotal, not the multiplication.
  order.items.assign(92233, {"s", 1'000'000, 100'000'000});
  ASSERT_TRUE(json_invoice::Price(order).ok());
  order.items.push_back({"s", 1'000'000, 100'000'000});
  const ozo::Result<json_invoice::Invoice> invoice = json_invoice::Price(order);
  ASSERT_FALSE(invoice.ok());
  EXPECT_EQ(invoice.error().message(), "bad event: the subtotal does not fit in 64 bits");
}

TEST(Invoice, ResponseLineIsWhatTheHostReceives) {
  ozo::TestInvocation invocation;
  invocation.requestId = "1";
  invocation.event = R"({"customer":"<Ada>","items":[{"sku":"t","quantity":1,"unitCents":5}]})";
  EXPECT_EQ(ozo::ResponseLine(ozo::InvokeNamedForTest("invoice", invocation)),
            R"({"RequestID":"1","Success":true,"result":"{\"customer\":\"\u003cAda\u003e\",)"
            R"(\"lines\":1,\"subtotalCents\":5,\"discountCents\":0,\"totalCents\":5}"})"
            "\n");
}

}  // namespace
