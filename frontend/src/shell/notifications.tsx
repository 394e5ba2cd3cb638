import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { AlertTriangle, CheckCircle2, Info, X, XCircle } from "lucide-react";
import { useI18n } from "../i18n/i18n";

export type NotificationType = "success" | "error" | "warning" | "info";

export interface Notification {
  id: string;
  message: string;
  type: NotificationType;
  /** Milliseconds; 0 or less keeps it until it is closed. */
  duration: number;
}

export type ShowNotification = (message: string, type?: NotificationType, duration?: number) => void;

export interface Notifications {
  notifications: Notification[];
  showNotification: ShowNotification;
  removeNotification: (id: string) => void;
  clearNotifications: () => void;
}

/** The notification list of one main screen. */
export function useNotificationList(): Notifications {
  const [notifications, setNotifications] = useState<Notification[]>([]);
  const timers = useRef(new Map<string, number>());

  const removeNotification = useCallback((id: string) => {
    const timer = timers.current.get(id);
    if (timer !== undefined) window.clearTimeout(timer);
    timers.current.delete(id);
    setNotifications((list) => list.filter((n) => n.id !== id));
  }, []);

  const showNotification = useCallback<ShowNotification>(
    (message, type = "info", duration = 3000) => {
      const id = crypto.randomUUID();
      console.log(`[${type}] ${message}`);
      setNotifications((list) => [...list, { id, message, type, duration }]);
      if (duration > 0) timers.current.set(id, window.setTimeout(() => removeNotification(id), duration));
    },
    [removeNotification],
  );

  const clearNotifications = useCallback(() => {
    for (const timer of timers.current.values()) window.clearTimeout(timer);
    timers.current.clear();
    setNotifications([]);
  }, []);

  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const timer of pending.values()) window.clearTimeout(timer);
    };
  }, []);

  return useMemo(
    () => ({ notifications, showNotification, removeNotification, clearNotifications }),
    [notifications, showNotification, removeNotification, clearNotifications],
  );
}

const NotifyContext = createContext<ShowNotification>(() => {});

export function NotifyProvider({ value, children }: { value: ShowNotification; children: ReactNode }) {
  return <NotifyContext.Provider value={value}>{children}</NotifyContext.Provider>;
}

export function useNotify(): ShowNotification {
  return useContext(NotifyContext);
}

const ICONS = { success: CheckCircle2, error: XCircle, warning: AlertTriangle, info: Info } as const;

export function NotificationStack({
  notifications,
  onClose,
}: {
  notifications: Notification[];
  onClose: (id: string) => void;
}) {
  const { t } = useI18n();
  return (
    <section className="toast-stack" aria-live="polite" aria-label="Notificaciones">
      {notifications.map((n) => {
        const Icon = ICONS[n.type];
        return (
          <div key={n.id} className="toast" data-type={n.type} role="status">
            <Icon className="toast-icon" size={16} aria-hidden />
            <p className="toast-message">{n.message}</p>
            <button type="button" className="icon-button toast-close" aria-label={t("toast.close")} onClick={() => onClose(n.id)}>
              <X size={14} aria-hidden />
            </button>
            {n.duration > 0 && (
              <span className="toast-timer" style={{ animationDuration: `${n.duration}ms` }} aria-hidden />
            )}
          </div>
        );
      })}
    </section>
  );
}
