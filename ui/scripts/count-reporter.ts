import type { Reporter, TestModule } from "vitest/node";

// Ends the run with one "N passed, N failed" line for the whole run, the form CI reads. A test file
// that fails outside its tests (import or syntax error) and an unhandled error count as failures.
export default class CountReporter implements Reporter {
  onTestRunEnd(testModules: ReadonlyArray<TestModule>, unhandledErrors: ReadonlyArray<unknown>) {
    let passed = 0;
    let failed = unhandledErrors.length;
    for (const testModule of testModules) {
      let moduleFailures = 0;
      for (const test of testModule.children.allTests()) {
        const state = test.result().state;
        if (state === "passed") passed += 1;
        if (state === "failed") moduleFailures += 1;
      }
      if (moduleFailures === 0 && testModule.state() === "failed") moduleFailures = 1;
      failed += moduleFailures;
    }
    console.log(`${passed} passed, ${failed} failed`);
  }
}
