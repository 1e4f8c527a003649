import { expect, it } from "vitest";
import { pictureUrl } from "../src/logic/assets";

const HOST = "http://192.168.1.5:4001/student/";

it.each([
  ["https://cdn.example.com/q/1.png", HOST, "https://cdn.example.com/q/1.png"],
  ["HTTP://cdn.example.com/a.png", null, "HTTP://cdn.example.com/a.png"],
  ["/cbt-assets/exam1/pic.png", HOST, "http://192.168.1.5:4001/cbt-assets/exam1/pic.png"],
  ["/cbt-assets/a b.png", HOST, "http://192.168.1.5:4001/cbt-assets/a%20b.png"],
  ["/cbt-assets/x.png", null, null],
  ["/cbt-assets/x.png", "not a url", null],
  ["//evil.example/x.png", HOST, null],
  ["/\\evil.example/x.png", HOST, null],
  ["javascript:alert(1)", HOST, null],
  ["data:image/png;base64,AAAA", HOST, null],
  ["cbt-assets/x.png", HOST, null],
  ["http://", HOST, null],
  ["", HOST, null],
  [null, HOST, null],
  [undefined, HOST, null],
])("pictureUrl(%j, %j)", (src, host, url) => {
  expect(pictureUrl(src, host)).toBe(url);
});
