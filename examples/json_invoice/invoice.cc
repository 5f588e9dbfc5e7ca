#include "invoice.h"

#include <iterator>
#include <limits>
#include <string>

// Errors about a member name its place in the event (/items/0/quantity).
#define JSON_DIAGNOSTICS 1
#include <nlohmann/json.hpp>

namespace json_invoice {
namespace {

using nlohmann::json;

// nlohmann's own conversion turns 1.5 into 1 and 2^64-1 into -1; an amount
// of money must be a whole number in range or an error.
std::int64_t integerIn(const json& value, std::int64_t min, std::int64_t max) {
  if (!value.is_number_integer()) {
    throw json::type_error::create(
        302, "must be an integer, but is " + std::string(value.type_name()), &value);
  }
  // Non-negative integers are held unsigned: above INT64_MAX is out of
  // every range here.
  const bool fits = !value.is_number_unsigned() ||
                    value.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max();
  if (!fits || value.get<std::int64_t>() < min || value.get<std::int64_t>() > max) {
    throw json::out_of_range::create(
        406, "must be from " + std::to_string(min) + " to " + std::to_string(max), &value);
  }
  return value.get<std::int64_t>();
}

}  // namespace

// Found by nlohmann's get<T>() through argument-dependent lookup.
void from_json(const json& j, Item& item) {
  j.at("sku").get_to(item.sku);
  item.quantity = integerIn(j.at("quantity"), 1, 1'000'000);
  item.unitCents = integerIn(j.at("unitCents"), 0, 100'000'000);
}

void from_json(const json& j, Order& order) {
  j.at("customer").get_to(order.customer);
  const json& items = j.at("items");
  items.get_to(order.items);
  if (order.items.empty()) throw json::out_of_range::create(406, "must not be empty", &items);
  order.discountPercent =
      j.contains("discountPercent") ? integerIn(j["discountPercent"], 0, 100) : 0;
}

ozo::Result<Order> ParseOrder(std::string_view event) {
  // Every failure of parsing or conversion is a json::exception; none may
  // leave the handler, where it would be answered as a crash of the
  // function rather than as the caller's mistake.
  try {
    return json::parse(event).get<Order>();
  } catch (const json::exception& e) {
    // what() is "[json.exception.type_error.302] (/items/0) ..."; the tag
    // means nothing to the caller.
    const std::string what = e.what();
    const std::size_t tagEnd = what.find("] ");
    return ozo::Error("bad event: " +
                      (tagEnd == std::string::npos ? what : what.substr(tagEnd + 2)));
  }
}

ozo::Result<Invoice> Price(const Order& order) {
  Invoice invoice;
  invoice.customer = order.customer;
  invoice.lines = static_cast<std::int64_t>(order.items.size());
  for (const Item& item : order.items) {
    std::int64_t line = 0;
    if (__builtin_mul_overflow(item.quantity, item.unitCents, &line) ||
        __builtin_add_overflow(invoice.subtotalCents, line, &invoice.subtotalCents)) {
      return ozo::Error("bad event: the subtotal does not fit in 64 bits");
    }
  }
  // subtotal * percent / 100, rounded down, without the product's overflow.
  const std::int64_t subtotal = invoice.subtotalCents;
  invoice.discountCents =
      subtotal / 100 * order.discountPercent + subtotal % 100 * order.discountPercent / 100;
  invoice.totalCents = subtotal - invoice.discountCents;
  return invoice;
}

std::string ToJson(const Invoice& invoice) {
  // ordered_json keeps the members in insertion order.
  const nlohmann::ordered_json out = {
      {"customer", invoice.customer},
      {"lines", invoice.lines},
      {"subtotalCents", invoice.subtotalCents},
      {"discountCents", invoice.discountCents},
      {"totalCents", invoice.totalCents},
  };
  // Replacing bytes that are not UTF-8 instead of throwing: the runtime
  // hands over valid UTF-8, but dump() must never throw here.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

ozo::Error HandleInvoice(std::istream& input, std::ostream& output, const ozo::InvokeContext&) {
  const std::string event(std::istreambuf_iterator<char>(input), {});
  const ozo::Result<Order> order = ParseOrder(event);
  if (!order.ok()) return order.error();
  const ozo::Result<Invoice> invoice = Price(*order);
  if (!invoice.ok()) return invoice.error();
  output << ToJson(*invoice);
  return {};
}

}  // namespace json_invoice

OZO_REGISTER_HANDLER("invoice", &json_invoice::HandleInvoice);
