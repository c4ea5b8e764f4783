CREATE TABLE command_stat (-- the key
 id INTEGER PRIMARY KEY, cmd TEXT, status INTEGER); CREATE INDEX k ON command_stat(cmd, id);