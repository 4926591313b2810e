// Plain explanations, in the page's language, of the texts the server sends. The server's own
// text is always shown as it is (clients and operators rely on it); the explanation goes beside it.

const kExplained: Record<string, string> = {
  // Seats and rooms
  '密码不正确': 'The room password is wrong. Ask whoever created the room for it.',
  '房间已经满人了': 'The room is full: all five chairs are taken.',
  '有人了': 'Someone else already sits on that chair. Pick an empty one.',
  'chair id 超过范围': 'There is no such chair: chairs are numbered 0 to 4.',
  'chair not found': 'No room of that kind has a free chair right now. Try again shortly, or create a room.',
  '房间不存在': 'That room does not exist (any more). Refresh the lobby.',
  '只能进入收费房': 'Chairs can be chosen in paid rooms only. Free rooms are entered with "Play in a free room", which picks the seat.',
  '没退出房间，就进入新的房间，不允许': 'You already sit in another room. Leave it first.',
  '余额不足，不能进入收费房': "Your balance is below this room's base amount.",
  '余额不足，无法进入房间': 'A paid room needs a balance of at least 10.',
  '积分不足，无法进入房间': 'A free room needs at least 10 credits.',
  '余额不足,无法进入房间': "Your balance is below this room's base amount.",
  '积分不足,无法进入房间': "Your credits are below this room's base amount.",
  '用户游戏中无法退出': 'You cannot leave while you play in a round. You can leave after its settlement.',
  // Creating a room
  '名称不能为空': 'The room needs a name.',
  '参数错误,密码长度不能少于3': 'A room needs a password of at least 3 characters; the players you invite enter it to sit.',
  '参数错误,房间类型不对': 'The room type must be free or paid.',
  '参数错误,余额小于房间准入金额': 'Your balance is below the base amount you chose. Choose a smaller base amount.',
  '参数错误,积分小于房间准入金额': 'Your credits are below the base amount you chose. Choose a smaller base amount.',
  // A round
  '没进入房间': 'You do not sit in a room. Take a seat first.',
  '状态不对': 'That move does not fit the current phase of the round (for example a bid after the bidding ended, or the banker choosing a multiplier).',
  '房间状态不对': 'The round has already started. Wait for its settlement to get ready for the next one.',
  '参数错误': 'That value is not one of those offered.',
  'room not exists': 'The room is gone from the server. Refresh the lobby.',
  // Any request
  '用户不在线': 'The server lost track of this connection being online. The page pinged it again: try once more.',
  '用户不存在': 'The server has no record of you in the game. Reconnect.',
  '非法请求': 'The server refused the request as malformed. Reload the page.',
  'day range 错误': 'That period is not one the server offers.',
  '内部错误': 'The server failed internally. Try again; if it persists, tell the operator.',
  'internel error': 'The server failed internally. Try again; if it persists, tell the operator.',
  '内部错误(Q101)': 'The server could not count your orders: its database did not answer. Try again later.',
  '内部错误(Q102)': 'The server could not read your orders: its database did not answer. Try again later.',
};

// Texts the database passes through unchanged (the MariaDB client's own messages).
const kDatabaseText = /mysql|mariadb|database|lost connection|can't connect|server has gone away|deadlock|lock wait timeout/i;

export function explainServerText(text: string): string | null {
  const known = kExplained[text.trim()];
  if (known) return known;
  if (text.startsWith('非法请求:')) return kExplained['非法请求'];
  if (kDatabaseText.test(text)) return "The server's database failed or is unreachable, so the request was not carried out. Try again in a minute.";
  return null;
}
