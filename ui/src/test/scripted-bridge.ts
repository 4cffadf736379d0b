// A scripted stand-in for the desktop shell's script bridge, for tests only. Every call waits
// until the test answers it (or answers it from a queue of scripted answers), so a test decides
// exactly when each command settles. A call that the test never claims fails `expectNoCalls`.
import { waitFor } from "@testing-library/react";
import { expect } from "vitest";

import type { ShellBridge } from "@/backend/bridge";

export interface BridgeCall {
  command: string;
  args: { [key: string]: unknown };
  resolve(value: unknown): void;
  /** Rejects the call the way the shell does: an Error whose message is the failure text. */
  reject(text: string): void;
}

type Answer = { value: unknown } | { failure: string };

export class ScriptedBridge implements ShellBridge {
  /** Every call, in the order the page made them. */
  readonly calls: BridgeCall[] = [];
  private readonly unclaimed: BridgeCall[] = [];
  private readonly scripted = new Map<string, Answer[]>();

  invoke(command: string, args: object): Promise<unknown> {
    return new Promise((resolve, reject) => {
      const call: BridgeCall = {
        command,
        args: args as BridgeCall["args"],
        resolve,
        reject: (text) => reject(new Error(text)),
      };
      this.calls.push(call);
      const answer = this.scripted.get(command)?.shift();
      if (!answer) this.unclaimed.push(call);
      else if ("value" in answer) resolve(answer.value);
      else call.reject(answer.failure);
    });
  }

  /** Answers the next call of `command` with `value` as soon as it is made. */
  answer(command: string, value: unknown): this {
    this.queue(command, { value });
    return this;
  }

  /** Fails the next call of `command` with `text` as soon as it is made. */
  fail(command: string, text: string): this {
    this.queue(command, { failure: text });
    return this;
  }

  /** Waits for the oldest call that nobody answered yet, whatever its command. */
  async nextCall(): Promise<BridgeCall> {
    await waitFor(() => expect(this.unclaimed.length).toBeGreaterThan(0));
    return this.unclaimed.shift()!;
  }

  /** Waits for the oldest call of `command` that nobody answered yet. Calls of other commands stay
   * for later: the page's polls run on their own timer, which a loaded machine may fire before or
   * after what a test clicked. */
  async next(command: string): Promise<BridgeCall> {
    await waitFor(() => expect(this.unclaimed.map((call) => call.command)).toContain(command));
    const at = this.unclaimed.findIndex((call) => call.command === command);
    return this.unclaimed.splice(at, 1)[0];
  }

  /** Checks that the page made no call that the test has not claimed. */
  expectNoCalls(): void {
    expect(this.unclaimed.map((call) => call.command)).toEqual([]);
  }

  count(command: string): number {
    return this.calls.filter((call) => call.command === command).length;
  }

  private queue(command: string, answer: Answer) {
    const list = this.scripted.get(command) ?? [];
    list.push(answer);
    this.scripted.set(command, list);
  }
}
