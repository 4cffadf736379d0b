// Cuts the bytes that the test application writes into requests and picks each request's answer.
import { MAX_PAYLOAD_BYTES } from "@/lib/payload";
import { compileSimulatorProfile, type CompiledProfile } from "@/lib/simulator/profile";

/** One framed request with its chosen answer. */
export interface FrameMatch {
  /** The request without its delimiter. */
  request: number[];
  /** null when nothing is to be sent. */
  reply: number[] | null;
  /** Index of the matched rule in the profile, or null when no rule matched. */
  rule: number | null;
  /** The matched rule's delay in milliseconds; 0 when no rule matched. */
  delay: number;
}

export type ReceiveResult = { ok: true; matches: FrameMatch[] } | { ok: false; error: string };

/** One received payload may complete at most this many requests. */
export const MAX_FRAMES_PER_READ = 128;

function sameBytes(a: readonly number[], b: readonly number[]): boolean {
  return a.length === b.length && a.every((byte, index) => byte === b[index]);
}

/**
 * The framing state of one simulator run. After a failed receive the matcher is not to be used
 * again: its pending bytes are then undefined.
 */
export class FrameMatcher {
  private pending: number[] = [];

  private constructor(readonly config: CompiledProfile) {}

  /** Compiles the profile; fails with the compilation's message. */
  static fromProfile(profile: unknown): { ok: true; matcher: FrameMatcher } | { ok: false; error: string } {
    const compiled = compileSimulatorProfile(profile);
    return compiled.ok ? { ok: true, matcher: new FrameMatcher(compiled.compiled) } : compiled;
  }

  /** The requests that `bytes` completes, in order; bytes of an unfinished request carry over. */
  receive(bytes: readonly number[]): ReceiveResult {
    const { delimiter } = this.config;
    const matches: FrameMatch[] = [];
    for (const byte of bytes) {
      this.pending.push(byte);
      if (this.pending.length > MAX_PAYLOAD_BYTES + delimiter.length) {
        return { ok: false, error: "Incomplete frame exceeded 4096 bytes." };
      }
      if (!this.complete()) {
        continue;
      }
      if (matches.length === MAX_FRAMES_PER_READ) {
        return { ok: false, error: "Too many frames arrived in one read." };
      }
      const request = delimiter.length > 0 ? this.pending.slice(0, -delimiter.length) : this.pending;
      this.pending = [];
      matches.push(this.answer(request));
    }
    return { ok: true, matches };
  }

  private complete(): boolean {
    const { delimiter, length } = this.config;
    if (delimiter.length === 0) {
      return this.pending.length === length;
    }
    const start = this.pending.length - delimiter.length;
    return start >= 0 && delimiter.every((byte, index) => this.pending[start + index] === byte);
  }

  private answer(request: number[]): FrameMatch {
    const rule = this.config.rules.find((candidate) => sameBytes(candidate.match, request));
    if (rule) {
      return { request, reply: rule.reply, rule: rule.index, delay: rule.delay };
    }
    return { request, reply: this.config.unmatched, rule: null, delay: 0 };
  }
}
