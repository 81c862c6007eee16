// Reads the pairing QR code from the camera: the browser's BarcodeDetector where it reads QR
// codes, otherwise jsQR on the pixels of a canvas. Owned by the pairing screen; stop() lets the
// camera go.
import jsQR from 'jsqr';

interface DetectedBarcode {
  rawValue: string;
}
interface BarcodeDetectorLike {
  detect(source: CanvasImageSource): Promise<DetectedBarcode[]>;
}
interface BarcodeDetectorClass {
  new (options: { formats: string[] }): BarcodeDetectorLike;
  getSupportedFormats(): Promise<string[]>;
}

async function nativeDetector(): Promise<BarcodeDetectorLike | null> {
  const Detector = (globalThis as { BarcodeDetector?: BarcodeDetectorClass }).BarcodeDetector;
  if (!Detector) return null;
  try {
    if (!(await Detector.getSupportedFormats()).includes('qr_code')) return null;
    return new Detector({ formats: ['qr_code'] });
  } catch {
    return null;
  }
}

/** The text of a QR code in an image's RGBA pixels, or null. */
export function decodeQR(rgba: Uint8ClampedArray, width: number, height: number): string | null {
  const code = jsQR(rgba, width, height, { inversionAttempts: 'attemptBoth' });
  return code ? code.data : null;
}

export class QRScanner {
  private stream: MediaStream | null = null;
  private stopped = false;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly video: HTMLVideoElement,
    /** Each text read; scanning goes on until it returns true. */
    private readonly onText: (text: string) => boolean,
  ) {}

  async start(): Promise<void> {
    this.stream = await navigator.mediaDevices.getUserMedia({
      video: { facingMode: 'environment' },
      audio: false,
    });
    if (this.stopped) return this.release();
    this.video.srcObject = this.stream;
    this.video.muted = true;
    this.video.playsInline = true;
    await this.video.play().catch(() => {});
    const detector = await nativeDetector();
    const canvas = document.createElement('canvas');
    const context = canvas.getContext('2d', { willReadFrequently: true });
    const scan = async (): Promise<void> => {
      if (this.stopped) return;
      const w = this.video.videoWidth;
      const h = this.video.videoHeight;
      let text: string | null = null;
      if (w > 0 && h > 0) {
        if (detector) {
          try {
            text = (await detector.detect(this.video))[0]?.rawValue ?? null;
          } catch {
            text = null;
          }
        } else if (context) {
          canvas.width = w;
          canvas.height = h;
          context.drawImage(this.video, 0, 0, w, h);
          text = decodeQR(context.getImageData(0, 0, w, h).data, w, h);
        }
      }
      if (this.stopped) return;
      if (text !== null && this.onText(text)) return this.stop();
      this.timer = setTimeout(() => void scan(), 200);
    };
    void scan();
  }

  stop(): void {
    this.stopped = true;
    if (this.timer !== null) clearTimeout(this.timer);
    this.release();
  }

  private release(): void {
    for (const track of this.stream?.getTracks() ?? []) track.stop();
    this.stream = null;
    this.video.srcObject = null;
  }
}
