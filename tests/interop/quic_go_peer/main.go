// A direct-protocol peer built on quic-go, to hold our QUIC endpoints against
// another stack. As a server it presents a fresh self-signed certificate,
// checks the handshake line's proof and echoes the stream; as a client it
// dials with the pin, proves the secret, sends a pattern and checks that the
// same bytes come back.
//
//	quic_go_peer server -attempt A -service S -secret X
//	  prints "listening PORT PIN", then "accepted" or "refused: WHY", then
//	  "echoed N" when the stream has ended
//	quic_go_peer client -addr HOST:PORT -pin PIN -attempt A -service S -secret X -bytes N
//	  prints "echoed N intact" and exits 0, or exits 1 with the reason
package main

import (
	"bufio"
	"bytes"
	"context"
	"crypto/hmac"
	"crypto/rand"
	"crypto/rsa"
	"crypto/sha256"
	"crypto/subtle"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/base64"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"math/big"
	"net"
	"os"
	"time"

	"github.com/lucas-clemente/quic-go"
)

const (
	alpn          = "halvern-private/2"
	exporterLabel = "EXPORTER-halvern-private/2"
	idleTimeout   = 120 * time.Second
	maxLine       = 8192
)

type handshake struct {
	Version   int    `json:"version"`
	AttemptID string `json:"attempt_id"`
	ServiceID string `json:"service_id"`
	Proof     string `json:"proof"`
}

func proof(conn quic.Connection, secret, attempt, service string) ([]byte, error) {
	context := append(append([]byte(attempt), 0), service...)
	state := conn.ConnectionState().TLS
	ekm, err := state.ExportKeyingMaterial(exporterLabel, context, 32)
	if err != nil {
		return nil, err
	}
	mac := hmac.New(sha256.New, []byte(secret))
	mac.Write(ekm)
	mac.Write([]byte(attempt))
	mac.Write([]byte(service))
	return mac.Sum(nil), nil
}

func pinOf(cert *x509.Certificate) string {
	sum := sha256.Sum256(cert.RawSubjectPublicKeyInfo)
	return base64.RawURLEncoding.EncodeToString(sum[:])
}

func pattern(n int) []byte {
	b := make([]byte, n)
	for i := range b {
		b[i] = byte(i*131 ^ i>>11)
	}
	return b
}

func selfSigned() (tls.Certificate, string, error) {
	key, err := rsa.GenerateKey(rand.Reader, 2048)
	if err != nil {
		return tls.Certificate{}, "", err
	}
	now := time.Now()
	template := x509.Certificate{
		SerialNumber: big.NewInt(now.UnixNano()),
		Subject:      pkix.Name{CommonName: "quic-go peer"},
		NotBefore:    now.Add(-time.Hour),
		NotAfter:     now.Add(24 * time.Hour),
		KeyUsage:     x509.KeyUsageDigitalSignature | x509.KeyUsageKeyEncipherment,
		ExtKeyUsage:  []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
	}
	der, err := x509.CreateCertificate(rand.Reader, &template, &template, &key.PublicKey, key)
	if err != nil {
		return tls.Certificate{}, "", err
	}
	cert, err := x509.ParseCertificate(der)
	if err != nil {
		return tls.Certificate{}, "", err
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}, pinOf(cert), nil
}

func serve(attempt, service, secret string) error {
	cert, pin, err := selfSigned()
	if err != nil {
		return err
	}
	tlsConf := &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{alpn}, MinVersion: tls.VersionTLS13}
	listener, err := quic.ListenAddr("127.0.0.1:0", tlsConf, &quic.Config{MaxIdleTimeout: idleTimeout})
	if err != nil {
		return err
	}
	defer listener.Close()
	fmt.Printf("listening %d %s\n", listener.Addr().(*net.UDPAddr).Port, pin)
	ctx, cancel := context.WithTimeout(context.Background(), 60*time.Second)
	defer cancel()
	conn, err := listener.Accept(ctx)
	if err != nil {
		return err
	}
	stream, err := conn.AcceptStream(ctx)
	if err != nil {
		return err
	}
	reader := bufio.NewReaderSize(stream, maxLine+1)
	line, err := reader.ReadSlice('\n')
	if err != nil {
		return err
	}
	var h handshake
	if err := json.Unmarshal(line, &h); err != nil {
		return err
	}
	want, err := proof(conn, secret, attempt, service)
	if err != nil {
		return err
	}
	got, err := base64.RawURLEncoding.DecodeString(h.Proof)
	if h.Version != 2 || h.AttemptID != attempt || h.ServiceID != service || err != nil ||
		subtle.ConstantTimeCompare(got, want) != 1 {
		conn.CloseWithError(0, "")
		fmt.Println("refused: handshake does not match")
		return nil
	}
	fmt.Println("accepted")
	n, err := io.Copy(stream, reader)
	if err != nil {
		return err
	}
	stream.Close()
	fmt.Printf("echoed %d\n", n)
	// The peer closes once it has read everything.
	<-conn.Context().Done()
	return nil
}

func dial(addr, pin, attempt, service, secret string, size int) error {
	tlsConf := &tls.Config{
		NextProtos:         []string{alpn},
		MinVersion:         tls.VersionTLS13,
		InsecureSkipVerify: true,
		VerifyPeerCertificate: func(raw [][]byte, _ [][]*x509.Certificate) error {
			if len(raw) != 1 {
				return errors.New("direct peer sent an invalid certificate chain")
			}
			cert, err := x509.ParseCertificate(raw[0])
			if err != nil {
				return err
			}
			if pinOf(cert) != pin {
				return errors.New("direct peer SPKI pin mismatch")
			}
			return nil
		},
	}
	config := &quic.Config{MaxIdleTimeout: idleTimeout, HandshakeIdleTimeout: 10 * time.Second}
	conn, err := quic.DialAddr(addr, tlsConf, config)
	if err != nil {
		return err
	}
	defer conn.CloseWithError(0, "")
	ctx, cancel := context.WithTimeout(context.Background(), 60*time.Second)
	defer cancel()
	stream, err := conn.OpenStreamSync(ctx)
	if err != nil {
		return err
	}
	mac, err := proof(conn, secret, attempt, service)
	if err != nil {
		return err
	}
	line, err := json.Marshal(handshake{2, attempt, service, base64.RawURLEncoding.EncodeToString(mac)})
	if err != nil {
		return err
	}
	data := pattern(size)
	// Written beside the reading: the echo comes back while we still send.
	written := make(chan error, 1)
	go func() {
		_, err := stream.Write(append(append(line, '\n'), data...))
		stream.Close()
		written <- err
	}()
	back, err := io.ReadAll(stream)
	if err != nil {
		return fmt.Errorf("read back after %d bytes: %w", len(back), err)
	}
	if err := <-written; err != nil {
		return err
	}
	if !bytes.Equal(back, data) {
		return fmt.Errorf("echoed %d bytes, not the %d sent", len(back), len(data))
	}
	fmt.Printf("echoed %d intact\n", len(back))
	return nil
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: quic_go_peer server|client [flags]")
		os.Exit(2)
	}
	flags := flag.NewFlagSet(os.Args[1], flag.ExitOnError)
	attempt := flags.String("attempt", "", "attempt ID")
	service := flags.String("service", "", "service ID")
	secret := flags.String("secret", "", "per-attempt secret")
	addr := flags.String("addr", "", "server address (client)")
	pin := flags.String("pin", "", "server SPKI pin (client)")
	size := flags.Int("bytes", 1<<20, "bytes to send and expect back (client)")
	flags.Parse(os.Args[2:])
	var err error
	switch os.Args[1] {
	case "server":
		err = serve(*attempt, *service, *secret)
	case "client":
		err = dial(*addr, *pin, *attempt, *service, *secret, *size)
	default:
		err = fmt.Errorf("unknown mode %q", os.Args[1])
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "quic_go_peer:", err)
		os.Exit(1)
	}
}
