// Audio worklet module "pcm-tap-worklet": posts the mix as 100 ms PCM blocks.
import { PcmBlockCollector } from "./pcmBlocks";

declare class AudioWorkletProcessor {
  readonly port: MessagePort;
}
declare function registerProcessor(name: string, processor: new () => AudioWorkletProcessor): void;

class PcmTapProcessor extends AudioWorkletProcessor {
  private readonly blocks = new PcmBlockCollector((block) => this.port.postMessage(block, [block]));

  process(inputs: Float32Array[][]): boolean {
    const input = inputs[0];
    if (input && input.length > 0) this.blocks.push(input);
    return true;
  }
}

registerProcessor("pcm-tap-processor", PcmTapProcessor);
