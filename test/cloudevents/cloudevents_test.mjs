// ozo-invoke --serve --cloudevents against the CloudEvents SDK for
// JavaScript (the npm package "cloudevents"): its binary and structured
// emitters send the events, its reader takes the reply events apart.
// Usage: node cloudevents_test.mjs OZO_INVOKE FUNCTION
// FUNCTION is examples/http_items, whose handler "record" answers with the
// attributes it got and the size of the data.
import { spawn } from "node:child_process";
import assert from "node:assert/strict";
import { CloudEvent, HTTP, Mode, emitterFor, httpTransport } from "cloudevents";

const [invoke, fn] = process.argv.slice(2);
const replyType = "dev.ozo.items.recorded";

// ozo-invoke --serve on a free loopback port, once it says where.
function startServer(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(invoke, ["--serve", "127.0.0.1:0", ...args, fn], { stdio: ["ignore", "ignore", "pipe"] });
    let log = "";
    child.stderr.setEncoding("utf-8");
    child.stderr.on("data", (text) => {
      log += text;
      const found = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(log);
      if (found) resolve({ url: found[1] + "/", child, log: () => log });
    });
    child.on("exit", (code) => reject(new Error(`ozo-invoke ended with ${code} before listening:\n${log}`)));
  });
}

async function post(url, message) {
  const response = await fetch(url, { method: "POST", headers: message.headers, body: message.body });
  const headers = Object.fromEntries(response.headers.entries());
  return { status: response.status, headers, body: await response.text() };
}

const cases = [];
function test(name, body) {
  cases.push({ name, body });
}

const created = new CloudEvent({
  type: "dev.ozo.items.created",
  source: "/items",
  subject: "item 8 \"new\"",
  datacontenttype: "application/json",
  data: { item: 8, tags: ["a", "b"] },
  itemcount: 3,
});

test("the binary emitter's event reaches the handler, and the reply is an event", async ({ url }) => {
  const emit = emitterFor(httpTransport(url), { mode: Mode.BINARY });
  const response = await emit(created);
  const reply = HTTP.toEvent({ headers: response.headers, body: response.body });
  assert.equal(reply.type, replyType);
  assert.equal(reply.specversion, "1.0");
  assert.equal(reply.source, "/ozo/http_items");
  assert.notEqual(reply.id, created.id);
  const data = typeof reply.data === "string" ? JSON.parse(reply.data) : reply.data;
  assert.equal(data.attributes.id, created.id);
  assert.equal(data.attributes.type, "dev.ozo.items.created");
  assert.equal(data.attributes.subject, "item 8 \"new\"");
  assert.equal(data.attributes.itemcount, "3");  // binary mode carries every attribute as text
  assert.equal(data.dataBytes, JSON.stringify(created.data).length);
});

test("the structured emitter's event reaches the handler with typed attributes", async ({ url }) => {
  const emit = emitterFor(httpTransport(url), { mode: Mode.STRUCTURED });
  const response = await emit(created);
  const reply = HTTP.toEvent({ headers: response.headers, body: response.body });
  const data = typeof reply.data === "string" ? JSON.parse(reply.data) : reply.data;
  assert.equal(data.attributes.itemcount, 3);
  assert.equal(data.attributes.source, "/items");
  assert.equal(data.attributes.datacontenttype, "application/json");
  assert.equal(data.dataBytes, JSON.stringify(created.data).length);
});

test("data that is not text reaches the handler as base64, in both modes", async ({ url }) => {
  const bytes = new Uint8Array([0xff, 0x00, 0x01, 0xfe]);
  const event = new CloudEvent({ type: "t.bytes", source: "/b", datacontenttype: "application/octet-stream", data: bytes });
  for (const message of [HTTP.binary(event), HTTP.structured(event)]) {
    const answer = await post(url, message);
    assert.equal(answer.status, 200, answer.body);
    const seen = JSON.parse(answer.body);
    assert.equal(seen.attributes.datacontentencoding, "base64");
    assert.equal(seen.dataBytes, Buffer.from(bytes).toString("base64").length);
  }
});

test("every reply has a fresh id", async ({ url }) => {
  const ids = new Set();
  for (let i = 0; i < 3; i++) ids.add((await post(url, HTTP.binary(created))).headers["ce-id"]);
  assert.equal(ids.size, 3);
});

test("a missing required attribute is a 400 naming it", async ({ url }) => {
  for (const attribute of ["specversion", "id", "source", "type"]) {
    const message = HTTP.binary(created);
    delete message.headers[`ce-${attribute}`];
    const answer = await post(url, message);
    assert.equal(answer.status, 400, answer.body);
    assert.match(answer.body, new RegExp(`required attribute ${attribute} is missing`));
  }
  const structured = HTTP.structured(created);
  const body = JSON.parse(structured.body);
  delete body.source;
  const answer = await post(url, { headers: structured.headers, body: JSON.stringify(body) });
  assert.equal(answer.status, 400);
  assert.match(answer.body, /required attribute source is missing/);
});

test("another specversion is a 400 naming it", async ({ url }) => {
  const message = HTTP.binary(created);
  message.headers["ce-specversion"] = "0.3";
  const answer = await post(url, message);
  assert.equal(answer.status, 400);
  assert.match(answer.body, /specversion "0\.3" is not "1\.0"/);
});

test("a handler's failure is a 5xx, so that a broker retries", async ({ url }) => {
  const message = HTTP.binary(created);
  message.headers["ozo-handler"] = "no_such_handler";
  const answer = await post(url, message);
  assert.ok(answer.status >= 500 && answer.status < 600, `status ${answer.status}`);
});

const server = await startServer(["--handler", "record", "--cloudevents", "--reply-type", replyType]);
let failed = 0;
try {
  for (const { name, body } of cases) {
    try {
      await body(server);
      console.log(`ok: ${name}`);
    } catch (error) {
      failed++;
      console.log(`FAIL: ${name}\n${error.stack}`);
    }
  }
} finally {
  server.child.kill("SIGTERM");
}
if (failed > 0) {
  console.log(server.log());
  process.exit(1);
}
