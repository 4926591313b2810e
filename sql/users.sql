-- The platform's accounts table, as the surrounding platform provisions it.
-- The game server never creates this table; it reads accounts and tokens and moves money within them.
CREATE TABLE IF NOT EXISTS users (
  id              int unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY,
  pid             int unsigned NOT NULL DEFAULT 0 COMMENT '父ID',
  name            varchar(40)  NOT NULL DEFAULT '' COMMENT '名称',
  nickname        varchar(40)  NOT NULL DEFAULT '' COMMENT 'nickname',
  mobile          varchar(40)  NOT NULL DEFAULT '' COMMENT '手机号',
  account_type    int          NOT NULL DEFAULT 0 COMMENT '账号类型',
  status          int          NOT NULL DEFAULT 1 COMMENT '状态0:禁用,1:启用',
  balance         decimal(16,2) NOT NULL DEFAULT 0,
  credits         decimal(16,2) NOT NULL DEFAULT 0,
  balance_qznn    decimal(16,2) NOT NULL DEFAULT 0,
  credits_qznn    decimal(16,2) NOT NULL DEFAULT 0,
  head_img        varchar(40)  NOT NULL DEFAULT '' COMMENT '头像',
  token           varchar(40)  NOT NULL DEFAULT '' COMMENT 'token',
  city            varchar(40)  NOT NULL DEFAULT '' COMMENT '城市',
  parent_tree     varchar(40)  NOT NULL DEFAULT '' COMMENT '目录树',
  parent_tree_str varchar(40)  NOT NULL DEFAULT '' COMMENT '父节点',
  KEY idx_users_token (token)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
