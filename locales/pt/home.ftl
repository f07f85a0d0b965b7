welcome-home = Bem-vindo ao início!
