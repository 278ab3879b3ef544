export function NotificationView() {
  return (
    <div className="notification-view flex h-screen items-center bg-slate-800 px-4 text-sm text-slate-100">
      Notification
    </div>
  );
}
