// The json_invoice function: prices an order given as JSON and answers
// with the invoice as JSON. The types are plain structs; JSON stays in
// invoice.cc.
#ifndef JSON_INVOICE_INVOICE_H_
#define JSON_INVOICE_INVOICE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <ozo/ozo.h>

namespace json_invoice {

struct Item {
  std::string sku;
  std::int64_t quantity = 0;   // 1 to 1,000,000
  std::int64_t unitCents = 0;  // 0 to 100,000,000
};

// {"customer":"Ada","items":[{"sku":"tea","quantity":2,"unitCents":350}],
//  "discountPercent":10}; discountPercent (0 to 100) may be left out.
struct Order {
  std::string customer;
  std::vector<Item> items;  // at least one
  std::int64_t discountPercent = 0;
};

// {"customer":"Ada","lines":1,"subtotalCents":700,"discountCents":70,
//  "totalCents":630}; the discount is rounded down to a whole cent.
struct Invoice {
  std::string customer;
  std::int64_t lines = 0;
  std::int64_t subtotalCents = 0;
  std::int64_t discountCents = 0;
  std::int64_t totalCents = 0;
};

// The order in `event`, or an error "bad event: ..." that says what is
// wrong and where: a JSON syntax error with its line and column, or the
// place of the offending member as a JSON pointer, as in
// "bad event: (/items/0/quantity) must be an integer, but is string".
ozo::Result<Order> ParseOrder(std::string_view event);

// The invoice for `order`, or "bad event: the subtotal does not fit in 64
// bits" when it is too large to count.
ozo::Result<Invoice> Price(const Order& order);

// Compact JSON, members in the order shown above.
std::string ToJson(const Invoice& invoice);

// The handler registered as "invoice": ParseOrder, Price, ToJson.
ozo::Error HandleInvoice(std::istream& input, std::ostream& output,
                         const ozo::InvokeContext& context);

}  // namespace json_invoice

#endif  // JSON_INVOICE_INVOICE_H_
