// Whether the cloud can be reached, for the page's offline notice. The browser's own flag says
// when there is no network at all; a request that asks past every cache (the service worker lets
// it through) says whether the cloud answers. Lives as long as the page.

/** How often the page asks again while the cloud cannot be reached. */
export const RETRY_MS = 5_000;

export class Connectivity {
  online = navigator.onLine;
  onChange: ((online: boolean) => void) | null = null;
  private retry: ReturnType<typeof setTimeout> | null = null;
  private checking: Promise<boolean> | null = null;

  constructor(private readonly probeURL: string) {}

  start(): void {
    window.addEventListener('online', () => void this.check());
    window.addEventListener('offline', () => this.set(false));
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
    if (navigator.onLine) {
      try {
        await fetch(this.probeURL, { cache: 'no-store', credentials: 'omit' });
        reached = true;
      } catch {
        reached = false;
      }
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
