// Audio worklet module "pcm-tap-worklet": posts the mix as 100 ms PCM blocks; the page
// answers each block it takes, and blocks it had no time for are sent joined.
import { BlockCourier, PcmBlockCollector } from "./pcmBlocks";

declare class AudioWorkletProcessor {
  readonly port: MessagePort;
}
declare function registerProcessor(name: string, processor: new () => AudioWorkletProcessor): void;

class PcmTapProcessor extends AudioWorkletProcessor {
  private readonly courier = new BlockCourier((block) => this.port.postMessage(block, [block]));
  private readonly blocks = new PcmBlockCollector((block) => this.courier.offer(block));

  constructor() {
    super();
    this.port.onmessage = () => this.courier.taken();
  }

  process(inputs: Float32Array[][]): boolean {
    const input = inputs[0];
    if (input && input.length > 0) this.blocks.push(input);
    return true;
  }
}

registerProcessor("pcm-tap-processor", PcmTapProcessor);
