// Whether the cloud can be reached, for the page's offline notice: a request that asks past every
// cache (the service worker lets it through) says whether the cloud answers. The browser's own
// online flag only prompts a new check: it reads false on a machine whose only network is
// loopback, where the cloud may still answer. Lives as long as the page.

/** How often the page asks again while the cloud cannot be reached. */
export const RETRY_MS = 5_000;

export class Connectivity {
  online = true;
  onChange: ((online: boolean) => void) | null = null;
  private retry: ReturnType<typeof setTimeout> | null = null;
  private checking: Promise<boolean> | null = null;

  constructor(private readonly probeURL: string) {}

  start(): void {
    window.addEventListener('online', () => void this.check());
    window.addEventListener('offline', () => void this.check());
    void this.check();
  }

  /** Asks the cloud now; true when it answered (with any status). */
  check(): Promise<boolean> {
    this.checking ??= this.probe().finally(() => {
      this.checking = null;
    });
    return this.checking;
  }

  private async probe(): Promise<boolean> {
    let reached = false;
    try {
      await fetch(this.probeURL, { cache: 'no-store', credentials: 'omit' });
      reached = true;
    } catch {
      reached = false;
    }
    this.set(reached);
    return reached;
  }

  private set(online: boolean): void {
    if (this.retry !== null) clearTimeout(this.retry);
    this.retry = online ? null : setTimeout(() => void this.check(), RETRY_MS);
    if (online === this.online) return;
    this.online = online;
    this.onChange?.(online);
  }
}
