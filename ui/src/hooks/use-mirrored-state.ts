import { useCallback, useRef, useState } from "react";

/**
 * State with a synchronous mirror: `current()` returns the value last set, also inside an
 * asynchronous step that started before the render that shows it.
 */
export function useMirroredState<T>(initial: T): [T, (value: T) => void, () => T] {
  const [value, setValue] = useState(initial);
  const mirror = useRef(initial);
  const set = useCallback((next: T) => {
    mirror.current = next;
    setValue(next);
  }, []);
  const current = useCallback(() => mirror.current, []);
  return [value, set, current];
}
