export { invoke, type InvokeOptions } from "./invoke";
export { listen, emit, type IpcEvent, type EventHandler, type UnlistenFn } from "./events";
export * as platform from "./platform";
export { appApi, audioApi, updatesApi, localSttApi, cloudApi } from "./facades";
export { assetUrl } from "./asset";
export type * from "./types";
export { ipcSession, pageIdentity, type IpcSession, type PageIdentity } from "./session";
