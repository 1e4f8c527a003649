import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { Backoff, RECONNECT } from "../src/backoff";
import { interpretLiveFrame, LiveChannel, liveUrl, type LiveAction } from "../src/live";
import { FakeSocket } from "./fakes";

describe("back-off", () => {
  test("doubles from 1000 ms up to 15000 ms and starts again after a reset", () => {
    const b = new Backoff(RECONNECT);
    const delays = Array.from({ length: 7 }, () => b.next());
    expect(delays).toEqual([1000, 2000, 4000, 8000, 15000, 15000, 15000]);
    b.reset();
    expect(b.next()).toBe(1000);
  });
});

describe("live frames", () => {
  test.each<[unknown, LiveAction]>([
    [{ type: "broadcast", message: "Ten minutes left" }, { kind: "broadcast", message: "Ten minutes left" }],
    [{ type: "broadcast", message: 5 }, { kind: "none" }],
    [{ type: "hall_locked" }, { kind: "hall_locked" }],
    [{ type: "time_sync", host_time: "t", session_id: "s1", remaining_secs: 41.6 }, { kind: "time", secs: 42 }],
    [{ type: "time_extended", session_id: "s1", remaining_secs: -2 }, { kind: "time", secs: 0 }],
    [{ type: "time_sync", session_id: "other", remaining_secs: 10 }, { kind: "none" }],
    [{ type: "time_extended", session_id: "s1", remaining_secs: "10" }, { kind: "none" }],
    [{ type: "progress" }, { kind: "none" }],
    ["not json", { kind: "none" }],
    ["null", { kind: "none" }],
  ])("%j → %j", (frame, action) => {
    expect(interpretLiveFrame(typeof frame === "string" ? frame : JSON.stringify(frame), "s1")).toEqual(action);
  });

  test.each([
    ["http:", "hall.local:4001", "ws://hall.local:4001/v2/live"],
    ["https:", "hall.local", "wss://hall.local/v2/live"],
  ])("page on %s%s uses %s", (protocol, host, url) => {
    expect(liveUrl({ protocol, host })).toBe(url);
  });
});

describe("live channel", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    FakeSocket.made = [];
  });
  afterEach(() => vi.useRealTimers());

  const heartbeat = { type: "heartbeat", student_id: "st1", session_id: "s1", state: "in_progress", token: "t1" };
  let token: string | null = "t1";

  function open(onAction = vi.fn()) {
    token = "t1";
    const channel = new LiveChannel({
      url: "ws://h/v2/live",
      studentId: "st1",
      sessionId: "s1",
      token: () => token,
      connect: (url) => new FakeSocket(url),
      onAction,
    });
    channel.open();
    return { channel, onAction, latest: () => FakeSocket.made[FakeSocket.made.length - 1]! };
  }

  test("sends a heartbeat at once on open and then every 5000 ms", () => {
    const { latest } = open();
    latest().serverOpens();
    expect(latest().sent).toEqual([heartbeat]);
    vi.advanceTimersByTime(4999);
    expect(latest().sent).toHaveLength(1);
    vi.advanceTimersByTime(1);
    vi.advanceTimersByTime(5000);
    expect(latest().sent).toEqual([heartbeat, heartbeat, heartbeat]);
  });

  test("reconnects after 1000, 2000, 4000 ms and back to 1000 after an open", () => {
    const { latest } = open();
    const waits: number[] = [];
    for (let i = 0; i < 4; i += 1) {
      const before = FakeSocket.made.length;
      latest().serverCloses();
      let waited = 0;
      while (FakeSocket.made.length === before) {
        vi.advanceTimersByTime(500);
        waited += 500;
      }
      waits.push(waited);
    }
    expect(waits).toEqual([1000, 2000, 4000, 8000]);
    latest().serverOpens();
    expect(latest().sent).toEqual([heartbeat]);
    latest().serverCloses();
    vi.advanceTimersByTime(999);
    const count = FakeSocket.made.length;
    vi.advanceTimersByTime(1);
    expect(FakeSocket.made.length).toBe(count + 1);
  });

  test("closing it stops heartbeats and reconnects", () => {
    const { channel, latest } = open();
    const socket = latest();
    socket.serverOpens();
    channel.close();
    expect(socket.closedByClient).toBe(true);
    socket.serverCloses();
    vi.advanceTimersByTime(60000);
    expect(FakeSocket.made).toHaveLength(1);
    expect(socket.sent).toHaveLength(1);
  });

  test("every heartbeat shows the token as it stands, and one goes at once after a new sign-in", () => {
    const { channel, latest } = open();
    latest().serverOpens();
    token = "t2";
    channel.beat();
    vi.advanceTimersByTime(5000);
    token = null;
    vi.advanceTimersByTime(5000);
    expect(latest().sent.map((m) => (m as { token: unknown }).token)).toEqual(["t1", "t2", "t2", null]);
  });

  test("passes on the frames that matter", () => {
    const { latest, onAction } = open();
    latest().serverOpens();
    latest().serverSends({ type: "broadcast", message: "Pens down" });
    latest().serverSends({ type: "time_sync", session_id: "zz", remaining_secs: 5 });
    expect(onAction.mock.calls).toEqual([[{ kind: "broadcast", message: "Pens down" }]]);
  });
});
