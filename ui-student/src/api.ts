// Client of the host's student API. Every failure, refused or unreachable, comes out as an
// ApiError whose message is what the student is shown.

import type {
  AutosaveReply,
  Exam,
  Hall,
  Health,
  SignInReply,
  StartReply,
  SubmitReply,
} from "./types";

export class ApiError extends Error {
  constructor(
    message: string,
    // 0 when no reply came back at all.
    readonly status: number,
    // The connection failed or was closed before any reply came: not a timeout, nor a reply
    // cut short, after which the host may still be at work on the request or done with it.
    readonly dropped = false,
  ) {
    super(message);
    this.name = "ApiError";
  }
}

// Used when the reply carries no reason phrase of its own (HTTP/2, some proxies).
const REASONS: Record<number, string> = {
  400: "Bad Request",
  401: "Unauthorized",
  403: "Forbidden",
  404: "Not Found",
  405: "Method Not Allowed",
  408: "Request Timeout",
  409: "Conflict",
  413: "Payload Too Large",
  415: "Unsupported Media Type",
  422: "Unprocessable Entity",
  429: "Too Many Requests",
  500: "Internal Server Error",
  502: "Bad Gateway",
  503: "Service Unavailable",
  504: "Gateway Timeout",
};

/** The text shown for a reply outside 2xx. */
export function errorTextFor(status: number, statusText: string, body: string): string {
  try {
    const parsed: unknown = JSON.parse(body);
    if (parsed !== null && typeof parsed === "object" && !Array.isArray(parsed) && "error" in parsed) {
      const error = (parsed as { error: unknown }).error;
      if (typeof error === "string") return error;
      if (error !== null && error !== undefined) return String(error);
    }
  } catch {
    // Not JSON: fall through to the status line.
  }
  const reason = statusText.trim() || REASONS[status] || "";
  return reason ? `${status} ${reason}` : String(status);
}

export type FetchLike = (input: string, init?: RequestInit) => Promise<Response>;

export interface ApiOptions {
  fetch?: FetchLike;
  getToken?: () => string | null;
  timeoutMs?: number;
}

export class Api {
  private readonly fetchFn: FetchLike;
  private readonly getToken: () => string | null;
  private readonly timeoutMs: number;

  constructor(options: ApiOptions = {}) {
    this.fetchFn = options.fetch ?? ((input, init) => fetch(input, init));
    this.getToken = options.getToken ?? (() => null);
    this.timeoutMs = options.timeoutMs ?? 20000;
  }

  async request<T>(method: string, path: string, body?: unknown, extra: RequestInit = {}): Promise<T> {
    const headers: Record<string, string> = { "content-type": "application/json" };
    const token = this.getToken();
    if (token) headers.authorization = `Bearer ${token}`;
    const controller = new AbortController();
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      controller.abort();
    }, this.timeoutMs);
    let response: Response | undefined;
    let text: string;
    try {
      response = await this.fetchFn(path, {
        ...extra,
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: controller.signal,
      });
      text = await response.text();
    } catch (cause) {
      // The words "network" and "timed out" are what the submission's retry rule looks for.
      if (timedOut) throw new ApiError("The request timed out: the exam host did not answer in time", 0);
      const detail = cause instanceof Error && cause.message ? ` (${cause.message})` : "";
      throw new ApiError(`Network problem: could not reach the exam host${detail}`, 0, response === undefined);
    } finally {
      clearTimeout(timer);
    }
    if (!response.ok) throw new ApiError(errorTextFor(response.status, response.statusText, text), response.status);
    try {
      return JSON.parse(text) as T;
    } catch {
      throw new ApiError(`The exam host sent a reply that could not be read (${response.status})`, response.status);
    }
  }

  health(): Promise<Health> {
    return this.request("GET", "/v2/health");
  }

  hall(): Promise<Hall> {
    return this.request("GET", "/v2/hall");
  }

  identify(username: string): Promise<SignInReply> {
    return this.request("POST", "/v2/student/identify", { username: normaliseUsername(username) });
  }

  signup(form: { username: string; firstName: string; lastName: string }): Promise<{ ok: boolean; pending: boolean }> {
    return this.request("POST", "/v2/student/signup", signupBody(form));
  }

  exams(): Promise<Exam[]> {
    return this.request("GET", "/v2/exams");
  }

  exam(id: string): Promise<Exam> {
    return this.request("GET", `/v2/exams/${encodeURIComponent(id)}`);
  }

  start(id: string, pin: string | null): Promise<StartReply> {
    return this.request("POST", `/v2/exams/${encodeURIComponent(id)}/start`, { pin });
  }

  saveAnswers(
    sessionId: string,
    answers: { questionId: string; answer: string }[],
    warningCount: number,
    extra?: RequestInit,
  ): Promise<AutosaveReply> {
    return this.request(
      "POST",
      `/v2/sessions/${encodeURIComponent(sessionId)}/answers`,
      { answers, warningCount, autoSubmit: false },
      extra,
    );
  }

  submit(sessionId: string, warningCount: number, extra?: RequestInit): Promise<SubmitReply> {
    return this.request(
      "POST",
      `/v2/sessions/${encodeURIComponent(sessionId)}/submit`,
      { answers: [], warningCount },
      extra,
    );
  }
}

/** Roster usernames are stored in lower case; what the student types may not be. */
export function normaliseUsername(raw: string): string {
  return raw.trim().toLowerCase();
}

export function signupBody(form: { username: string; firstName: string; lastName: string }) {
  return {
    username: normaliseUsername(form.username),
    firstName: form.firstName.trim(),
    lastName: form.lastName.trim(),
  };
}

export function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}
