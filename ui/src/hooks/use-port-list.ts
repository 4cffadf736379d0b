import { useCallback, useEffect, useRef, useState } from "react";

import { errorMessage } from "@/backend/bridge";
import type { Device } from "@/lib/types";

export interface PortListOptions {
  /** Reads the list from the back end. */
  load: () => Promise<Device[]>;
  /** Receives "" when a read starts and the failure text when it fails. */
  onError: (text: string) => void;
  /** Read once when the page mounts; the list shows as loading until that read settles. */
  loadOnMount: boolean;
  /** A failed read empties the list; otherwise the old list stays. */
  emptyOnFailure: boolean;
}

export interface PortList {
  ports: Device[];
  /** The identity of the chosen port, or "" for none. */
  selection: string;
  select(identity: string): void;
  /** The chosen port, or null for none. */
  selected: Device | null;
  loading: boolean;
  /** Re-reads the list; the selection stays only while its port is still listed. */
  refresh(): Promise<void>;
}

/**
 * One list of ports read from the back end and the user's choice in it. Only the latest read's
 * answer applies, and none once the page has unmounted. The options may change on every render;
 * a read uses those of the render that started it.
 */
export function usePortList(options: PortListOptions): PortList {
  const [ports, setPorts] = useState<Device[]>([]);
  const [selection, setSelection] = useState("");
  const [loading, setLoading] = useState(options.loadOnMount);
  const latestOptions = useRef(options);
  latestOptions.current = options;
  const latestRequest = useRef(0);
  const mounted = useRef(true);

  const refresh = useCallback(async () => {
    const { load, onError, emptyOnFailure } = latestOptions.current;
    const request = ++latestRequest.current;
    const current = () => mounted.current && latestRequest.current === request;
    setLoading(true);
    onError("");
    try {
      const listed = await load();
      if (!current()) return;
      setPorts(listed);
      setSelection((chosen) => (listed.some((port) => port.identity === chosen) ? chosen : ""));
    } catch (error) {
      if (!current()) return;
      if (emptyOnFailure) setPorts([]);
      onError(errorMessage(error));
    } finally {
      if (current()) setLoading(false);
    }
  }, []);

  const loadOnMount = options.loadOnMount;
  useEffect(() => {
    mounted.current = true;
    if (loadOnMount) void refresh();
    return () => {
      mounted.current = false;
    };
  }, [loadOnMount, refresh]);

  const selected = ports.find((port) => port.identity === selection) ?? null;
  return { ports, selection, select: setSelection, selected, loading, refresh };
}
