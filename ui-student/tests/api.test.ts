import { describe, expect, test } from "vitest";
import { Api, ApiError, errorTextFor, normaliseUsername } from "../src/api";
import { fakeFetch, SILENCE, type Reply } from "./fakes";

describe("sign-in and sign-up bodies", () => {
  test.each([
    ["  Ada.Lovelace  ", "ada.lovelace"],
    ["BOB", "bob"],
    ["\tcarol\n", "carol"],
    ["", ""],
  ])("username %j is sent as %j", async (typed, sent) => {
    expect(normaliseUsername(typed)).toBe(sent);
    const { fetch, calls } = fakeFetch({ status: 200, body: { token: "t", student: { id: "s" } } });
    await new Api({ fetch }).identify(typed);
    expect(calls[0]).toMatchObject({ url: "/v2/student/identify", method: "POST", body: { username: sent } });
    expect(Object.keys(calls[0]!.body as object)).toEqual(["username"]);
  });

  test("sign-up trims every field, lower-cases the username and sends no email", async () => {
    const { fetch, calls } = fakeFetch({ status: 200, body: { ok: true, pending: true } });
    await new Api({ fetch }).signup({ username: " New.Kid ", firstName: " Nia ", lastName: " Obi " });
    expect(calls[0]!.body).toEqual({ username: "new.kid", firstName: "Nia", lastName: "Obi" });
  });
});

describe("request headers", () => {
  test("json content type always, bearer token once signed in", async () => {
    let token: string | null = null;
    const { fetch, calls } = fakeFetch({ status: 200, body: [] });
    const api = new Api({ fetch, getToken: () => token });
    await api.exams();
    token = "tok-1";
    await api.exams();
    expect(calls[0]!.headers).toEqual({ "content-type": "application/json" });
    expect(calls[1]!.headers).toEqual({ "content-type": "application/json", authorization: "Bearer tok-1" });
  });

  test("exam ids are percent-encoded in paths", async () => {
    const { fetch, calls } = fakeFetch({ status: 200, body: {} });
    const api = new Api({ fetch });
    await api.exam("a/b c");
    await api.start("a/b c", null);
    expect(calls.map((c) => c.url)).toEqual(["/v2/exams/a%2Fb%20c", "/v2/exams/a%2Fb%20c/start"]);
    expect(calls[1]!.body).toEqual({ pin: null });
  });

  test("autosave and submit bodies", async () => {
    const { fetch, calls } = fakeFetch({ status: 200, body: {} });
    const api = new Api({ fetch });
    await api.saveAnswers("s1", [{ questionId: "q", answer: "1" }], 2);
    await api.submit("s1", 2);
    expect(calls[0]).toMatchObject({
      url: "/v2/sessions/s1/answers",
      body: { answers: [{ questionId: "q", answer: "1" }], warningCount: 2, autoSubmit: false },
    });
    expect(calls[1]).toMatchObject({ url: "/v2/sessions/s1/submit", body: { answers: [], warningCount: 2 } });
  });
});

describe("refusals", () => {
  test.each([
    [401, "Unauthorized", '{"error":"Unknown username"}', "Unknown username"],
    [403, "", '{"error":"Hall is locked"}', "Hall is locked"],
    [415, "Unsupported Media Type", "Expected request with `Content-Type: application/json`", "415 Unsupported Media Type"],
    [422, "", "Failed to deserialize", "422 Unprocessable Entity"],
    [500, "Internal Server Error", '{"message":"no error key"}', "500 Internal Server Error"],
    [599, "", "", "599"],
  ])("status %i with body %j shows %j", (status, reason, body, shown) => {
    expect(errorTextFor(status, reason, body)).toBe(shown);
  });

  test("a refused request rejects with the host's text and status", async () => {
    const { fetch } = fakeFetch({ status: 403, body: { error: "Incorrect exam PIN" } });
    const error = await new Api({ fetch }).start("e1", "0000").catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect(error).toMatchObject({ message: "Incorrect exam PIN", status: 403 });
  });

  test("an unreachable host is reported as a network problem", async () => {
    const { fetch } = fakeFetch(new TypeError("Failed to fetch"));
    const error = await new Api({ fetch }).health().catch((e: unknown) => e);
    expect(error).toMatchObject({ status: 0 });
    expect((error as Error).message).toMatch(/network/i);
  });
});

describe("a dropped connection is told from a timeout and a cut reply", () => {
  // A reply whose head came but whose body broke off: the host did take the request up.
  const cutReply = () =>
    Promise.resolve(new Response(new ReadableStream({ start: (c) => c.error(new TypeError("terminated")) })));

  test.each<[string, Reply | "cut", object]>([
    [
      "no reply at all",
      new TypeError("Failed to fetch"),
      { status: 0, dropped: true, message: "Network problem: could not reach the exam host (Failed to fetch)" },
    ],
    [
      "no answer in time",
      SILENCE,
      { status: 0, dropped: false, message: "The request timed out: the exam host did not answer in time" },
    ],
    ["a reply cut short", "cut", { status: 0, dropped: false, message: "Network problem: could not reach the exam host (terminated)" }],
  ])("%s", async (_, reply, expected) => {
    const fetch = reply === "cut" ? cutReply : fakeFetch(reply).fetch;
    const error = await new Api({ fetch, timeoutMs: 5 }).identify("ada").catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect(error).toMatchObject(expected);
  });
});
