// The reference cloud (`ombrel-cloud --dev --test-control`) on a free loopback port, for the
// API and signaling tests; ctest passes its path in OMBREL_CLOUD.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { WebSocket } from 'ws';
import type { SocketFactory, SocketLike, Timers } from '../src/signaling.ts';

export const cloudBinary = process.env['OMBREL_CLOUD'];

export class Cloud {
  private constructor(
    readonly url: string,
    private readonly child: ChildProcess,
    private readonly folder: string,
  ) {}

  static async start(): Promise<Cloud> {
    const folder = mkdtempSync(join(tmpdir(), 'ombrel-web-cloud-'));
    const child = spawn(cloudBinary!, ['--listen', '127.0.0.1:0', '--data', join(folder, 'data'), '--dev', '--test-control'], {
      stdio: ['ignore', 'pipe', 'ignore'],
      env: { ...process.env, OMBREL_LOG_STDERR: '1', OMBREL_LOG_LEVEL: 'error' },
    });
    const url = await new Promise<string>((resolve, reject) => {
      let text = '';
      child.stdout!.on('data', (chunk: Buffer) => {
        text += chunk.toString();
        const m = /listening on (\S+)/.exec(text);
        if (m) resolve(m[1]!);
      });
      child.on('exit', (code) => reject(new Error(`ombrel-cloud exited with ${code}`)));
    });
    return new Cloud(url, child, folder);
  }

  async stop(): Promise<void> {
    const exited = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.kill('SIGTERM');
    await exited;
    rmSync(this.folder, { recursive: true, force: true });
  }

  /** A test-control request; throws unless it succeeds. */
  async control(path: string, body = ''): Promise<unknown> {
    const response = await fetch(new URL(path, this.url), { method: path.startsWith('/_test/stats') ? 'GET' : 'POST', body: body || undefined });
    if (!response.ok) throw new Error(`${path}: ${response.status} ${await response.text()}`);
    return response.status === 204 ? null : response.json();
  }

  async requestCount(key: string): Promise<number> {
    const stats = (await this.control('/_test/stats')) as { requests: Record<string, number> };
    return stats.requests[key] ?? 0;
  }
}

/** The browser's WebSocket, as the npm package provides it for Node.js. */
export const wsFactory: SocketFactory = (url, protocols) => new WebSocket(url, protocols) as unknown as SocketLike;

/** Timers that fire only when the test says so: reconnect waits take no real time. */
export class ManualTimers implements Timers {
  private next = 1;
  readonly pending = new Map<number, { callback: () => void; ms: number }>();
  setTimeout(callback: () => void, ms: number): unknown {
    const id = this.next++;
    this.pending.set(id, { callback, ms });
    return id;
  }
  clearTimeout(handle: unknown): void {
    this.pending.delete(handle as number);
  }
  /** Fires every pending timer; returns their delays. */
  fireAll(): number[] {
    const due = [...this.pending.values()];
    this.pending.clear();
    due.forEach((t) => t.callback());
    return due.map((t) => t.ms);
  }
}

/** Waits until the condition holds; the bound only keeps a broken run from hanging. */
export async function until(condition: () => boolean, what: string, boundMs = 30_000): Promise<void> {
  const start = Date.now();
  while (!condition()) {
    if (Date.now() - start > boundMs) throw new Error(`never happened: ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}
