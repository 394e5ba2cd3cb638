// Audio worklet module "pcm-source-worklet": plays the system audio the core
// captures into the mix.
import { PcmSourceRing, samplesOf } from "./sourceRing";

declare class AudioWorkletProcessor {
  readonly port: MessagePort;
}
declare function registerProcessor(name: string, processor: new () => AudioWorkletProcessor): void;

class PcmSourceProcessor extends AudioWorkletProcessor {
  private readonly ring = new PcmSourceRing();

  constructor() {
    super();
    this.port.onmessage = (event: MessageEvent) => {
      const samples = samplesOf(event.data);
      if (samples) this.ring.write(samples);
    };
  }

  process(_inputs: Float32Array[][], outputs: Float32Array[][]): boolean {
    const output = outputs[0];
    const first = output?.[0];
    if (!output || !first) return true;
    this.ring.read(first);
    for (let c = 1; c < output.length; c++) output[c]!.set(first);
    return true;
  }
}

registerProcessor("pcm-source-processor", PcmSourceProcessor);
